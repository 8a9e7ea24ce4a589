// Sealing and opening contexts of their own for the parallel data path:
// each worker holds its own cipher contexts (one context serves one thread
// at a time), while sequence numbers, activity times and counters stay the
// session's.
#include <memory>
#include <vector>

#include "protocol/session.h"

namespace q7 {

class SessionSealer final : public FrameSealer {
 public:
  SessionSealer(Session& s, std::unique_ptr<Aead> a) : s_(s), aead_(std::move(a)) {}
  Status SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) override {
    return s_.sendIPv4BatchWith(*aead_, packets);
  }

 private:
  Session& s_;
  std::unique_ptr<Aead> aead_;
};

class SessionOpener final : public FrameOpener {
 public:
  SessionOpener(Session& s, std::unique_ptr<Aead> a) : s_(s), aead_(std::move(a)) {}

  Result<std::optional<Frame>> Open(std::span<uint8_t> sealed) override {
    const bool datagram = s_.transport && s_.transport->datagram();
    auto drop = [&]() -> Result<std::optional<Frame>> {
      s_.rejectedDatagrams_.fetch_add(1, std::memory_order_relaxed);
      return std::optional<Frame>{};
    };
    if (sealed.size() < kSealOverhead) {
      if (datagram) return drop();
      return fail("packet too short");
    }
    size_t n = sealed.size() - kSealOverhead;
    uint8_t* plain = sealed.data() + kSealHeaderSize;  // the nonce before it stays intact
    if (auto st = aead_->open(sealed.data(), plain, sealed.size() - kSealHeaderSize, plain); !st) {
      if (datagram) return drop();
      return fail(st.error());
    }
    if (n == 0) return fail("empty frame");
    s_.noteReceived(plain[0]);
    return std::optional<Frame>(Frame{plain[0], std::span<const uint8_t>(plain + 1, n - 1)});
  }

 private:
  Session& s_;
  std::unique_ptr<Aead> aead_;
};

std::unique_ptr<FrameSealer> Session::newSealer() {
  if (!aead || !transport) return nullptr;
  auto a = newSessionAEAD(CipherName, SessionKey);
  if (!a) return nullptr;
  return std::make_unique<SessionSealer>(*this, std::move(*a));
}

std::unique_ptr<FrameOpener> Session::newOpener() {
  if (!aead || !transport) return nullptr;
  auto a = newSessionAEAD(CipherName, SessionKey);
  if (!a) return nullptr;
  return std::make_unique<SessionOpener>(*this, std::move(*a));
}

Result<std::span<const uint8_t>> Session::ReadSealed() {
  if (!transport) return fail(notEstablished());
  return transport->recv();
}

Result<std::optional<std::span<const uint8_t>>> Session::ReadBufferedSealed() {
  if (!transport) return std::optional<std::span<const uint8_t>>{};
  return transport->recvBuffered();
}

}  // namespace q7
