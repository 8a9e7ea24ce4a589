// Senders and receivers of their own on a session, for the parallel data
// path: each holds its own cipher context (a context serves one thread at a
// time) and its own buffers, while sequence numbers, activity times and
// counters stay the session's.
#include <memory>
#include <vector>

#include "protocol/session.h"

namespace q7 {

class sessionSender final : public ParallelSender {
 public:
  sessionSender(Session& s, std::unique_ptr<Aead> a) : s_(s), aead_(std::move(a)) {}

  Status Prepare(std::span<const std::span<const uint8_t>> packets, size_t maxPackets, size_t maxBytes) override {
    if (auto st = s_.planIPv4Batch(packets, maxPackets, maxBytes, b_); !st) {
      b_.plan.clear();
      return st;
    }
    if (!b_.plan.empty()) b_.firstSeq = s_.takeSeqs(b_.plan.size());
    return {};
  }
  Status Seal() override { return s_.sealIPv4Batch(*aead_, b_); }
  Status Send() override { return s_.sendSealed(b_); }

 private:
  Session& s_;
  std::unique_ptr<Aead> aead_;
  ipv4BatchBuild b_;
};

class sessionReceiver final : public ParallelReceiver {
 public:
  sessionReceiver(Session& s, std::unique_ptr<Aead> a, std::unique_ptr<RecvContext> ctx)
      : s_(s), aead_(std::move(a)), ctx_(std::move(ctx)) {}

  Result<bool> Receive() override {
    sealed_.clear();
    DataTransport& t = *s_.transport;
    auto first = t.recv(*ctx_);
    if (!first) return fail(first.error());
    sealed_.push_back(*first);
    while (sealed_.size() < kMaxPackets) {
      auto more = t.recvBuffered(*ctx_);
      if (!more) return fail(more.error());
      if (!*more) break;
      sealed_.push_back(**more);
    }
    return sealed_.size() >= kMaxPackets || t.recvFilled(*ctx_);
  }

  Status Open(const FrameFn& fn) override {
    const bool datagram = s_.transport->datagram();
    for (std::span<uint8_t> p : sealed_) {
      // On a datagram transport a forged or mangled datagram is only
      // itself: it is dropped and counted. On a stream the framing can no
      // longer be trusted.
      if (p.size() < kSealOverhead) {
        if (!datagram) return fail("packet too short");
        s_.rejectedDatagrams_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      uint8_t* plain = p.data() + kSealHeaderSize;  // the nonce in front stays intact
      if (auto st = aead_->open(p.data(), plain, p.size() - kSealHeaderSize, plain); !st) {
        if (!datagram) return fail(st.error());
        s_.rejectedDatagrams_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      const size_t n = p.size() - kSealOverhead;
      if (n == 0) return fail("empty frame");
      s_.noteReceived(plain[0]);
      if (auto st = fn(plain[0], std::span<uint8_t>(plain + 1, n - 1)); !st) return st;
    }
    return {};
  }

 private:
  // Sealed packets per batch at most: what one receive batch can hold.
  static constexpr size_t kMaxPackets = 1024;
  Session& s_;
  std::unique_ptr<Aead> aead_;
  std::unique_ptr<RecvContext> ctx_;
  std::vector<std::span<uint8_t>> sealed_;
};

std::unique_ptr<ParallelSender> Session::newParallelSender() {
  if (!aead || !transport || !transport->sendsInParallel()) return nullptr;
  auto a = newSessionAEAD(CipherName, SessionKey);
  if (!a) return nullptr;
  return std::make_unique<sessionSender>(*this, std::move(*a));
}

std::unique_ptr<ParallelReceiver> Session::newParallelReceiver(int workers) {
  if (!aead || !transport || !transport->receivesInParallel()) return nullptr;
  auto a = newSessionAEAD(CipherName, SessionKey);
  if (!a) return nullptr;
  // The workers together use the transport's receive slots one reader used.
  int share = udpRecvState::kSlots / std::max(workers, 1);
  return std::make_unique<sessionReceiver>(*this, std::move(*a), transport->newRecvContext(share));
}

}  // namespace q7
