#include "protocol/quic_transport.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/gotext.h"
#include "base/socket.h"
#include "protocol/session_log.h"
#include "protocol/stream_transport.h"
#include "quic/congestion/bbr_sender.h"
#include "quic/time.h"

namespace q7 {
namespace {

Error notEstablished() { return Error("q7: quic connection is not established"); }
Error senderStopped() { return Error("q7: quic datagram sender stopped (connection closed)"); }

// The zero time maps to 0 and back, meaning no deadline. Other times become nanoseconds, so that a
// deadline fits one atomic integer and can be set while another thread reads it.
int64_t steadyNs(SteadyTime t) {
  return t == SteadyTime{} ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
SteadyTime fromSteadyNs(int64_t ns) { return ns == 0 ? SteadyTime{} : SteadyTime(std::chrono::nanoseconds(ns)); }

// The congestion controller of the data connection: BBR with the standard
// profile, its window starting at 32 datagrams and growing to at most 20000.
constexpr uint64_t kInitialWindowPackets = 32;
constexpr uint64_t kMaxWindowPackets = 20000;

std::unique_ptr<quic::SendAlgorithm> newDataCongestionController(quic::ByteCount maxDatagramSize,
                                                                 quic::ByteCount initialWindow,
                                                                 quic::ByteCount maxWindow) {
  return quic::newBbrSender(quic::steadyClock(), maxDatagramSize, initialWindow, maxWindow, "");
}

// The endpoint behind the transport's connection seam.
class EndpointConn final : public QUICConn {
 public:
  explicit EndpointConn(std::shared_ptr<quic::Endpoint> ep) : ep_(std::move(ep)) {}
  quic::DatagramSendResult sendDatagram(std::span<const uint8_t> payload) override {
    return ep_->sendDatagram(payload);
  }
  size_t sendDatagrams(std::span<const std::span<const uint8_t>> payloads, quic::DatagramSendResult& failure) override {
    return ep_->sendDatagrams(payloads, failure);
  }
  Result<size_t> receiveDatagram(std::span<uint8_t> out, SteadyTime deadline) override {
    return ep_->receiveDatagram(out, deadline);
  }
  std::optional<size_t> tryReceiveDatagram(std::span<uint8_t> out) override { return ep_->tryReceiveDatagram(out); }
  Status close(uint64_t code, std::string_view reason) override { return ep_->close(code, reason); }
  std::optional<IPAddr> remoteIP() const override { return ep_->remoteIP(); }

 private:
  std::shared_ptr<quic::Endpoint> ep_;
};

}  // namespace

size_t QUICConn::sendDatagrams(std::span<const std::span<const uint8_t>> payloads, quic::DatagramSendResult& failure) {
  for (size_t i = 0; i < payloads.size(); ++i) {
    quic::DatagramSendResult r = sendDatagram(payloads[i]);
    // The returned count is also the index of the payload that failed: if the third of five is
    // refused, the result is 2 and the last two were not tried. failure is left untouched when all
    // go out.
    if (!r.status) {
      failure = std::move(r);
      return i;
    }
  }
  return payloads.size();
}

quic::DatagramSendResult quicSendDatagram(QUICConn* conn, std::span<const uint8_t> bytes) {
  if (!conn) return {fail(notEstablished())};
  return conn->sendDatagram(bytes);
}

Result<size_t> quicReceiveDatagram(QUICConn* conn, std::span<uint8_t> out, SteadyTime deadline) {
  if (!conn) return fail(notEstablished());
  return conn->receiveDatagram(out, deadline);
}

bool quicOversizeSeries::observe(WallTime now) {
  // Drops at 0, 10 and 20 s form one run, and the third returns true. Drops at 0 and 16 s do not:
  // the gap exceeds 15 s, so firstAt restarts at 16. Only drops are observed, so successful sends
  // in between do not end a run.
  if (firstAt == WallTime{} || now - lastAt > kQUICOversizeRun) firstAt = now;
  lastAt = now;
  return now - firstAt >= kQUICOversizeRun;
}

// --- the sender queue ---

quicTxQueue::quicTxQueue(size_t capacity, size_t bytes)
    : ring_(new uint8_t[std::max<size_t>(bytes, 1)]),
      ringSize_(std::max<size_t>(bytes, 1)),
      places_(std::max<size_t>(capacity, 1)) {}

void quicTxQueue::dropOldestLocked() {
  const place& p = places_[head_];
  used_ -= p.skipped + p.length;
  head_ = (head_ + 1) % places_.size();
  if (--count_ == 0) writeAt_ = used_ = 0;  // start over at the front: fewer pages touched, nothing skipped
}

bool quicTxQueue::push(std::span<const uint8_t> bytes) {
  bool dropped = false;
  {
    std::lock_guard lk(mu_);
    const size_t n = bytes.size();
    if (n > ringSize_) return true;  // could never be held
    for (;;) {
      // A datagram never wraps: one that does not fit before the ring's end
      // starts again at its front and leaves the end unused.
      const size_t skip = writeAt_ + n > ringSize_ ? ringSize_ - writeAt_ : 0;
      if (count_ < places_.size() && used_ + skip + n <= ringSize_) {
        place& p = places_[(head_ + count_) % places_.size()];
        p.skipped = uint32_t(skip);
        p.offset = uint32_t(skip ? 0 : writeAt_);
        p.length = uint32_t(n);
        if (n) std::memcpy(ring_.get() + p.offset, bytes.data(), n);
        writeAt_ = (p.offset + n) % ringSize_;
        used_ += skip + n;
        ++count_;
        break;
      }
      dropOldestLocked();  // full (by count or bytes): the oldest goes
      dropped = true;
    }
  }
  cv_.notify_one();
  return dropped;
}

size_t quicTxQueue::popUpTo(std::span<std::vector<uint8_t>> out) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || count_ > 0; });
  if (closed_) return 0;
  const size_t n = std::min(out.size(), count_);
  for (size_t i = 0; i < n; ++i) {
    const place& p = places_[head_];
    out[i].assign(ring_.get() + p.offset, ring_.get() + p.offset + p.length);
    dropOldestLocked();
  }
  return n;
}

bool quicTxQueue::pop(std::vector<uint8_t>& out) { return popUpTo(std::span(&out, 1)) == 1; }

void quicTxQueue::close() {
  {
    std::lock_guard lk(mu_);
    // Set under the lock, so a waiter cannot miss it between testing the condition and going to
    // sleep.
    closed_ = true;
  }
  cv_.notify_all();
}

size_t quicTxQueue::size() {
  std::lock_guard lk(mu_);
  return count_;
}

size_t quicTxQueue::bytesQueued() {
  std::lock_guard lk(mu_);
  return used_;
}

// --- datagram mode ---

QUICTransport::QUICTransport(std::unique_ptr<QUICConn> conn, uint32_t sessionID, Clock& clock)
    : quicConn(std::move(conn)), clock_(clock), superframes_(sessionID, clock) {}

QUICTransport::~QUICTransport() {
  (void)close();
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

void QUICTransport::startSender() {
  // Concurrent first sends still start a single thread.
  std::call_once(quicTxOnce, [this] { sender_ = std::jthread([this](std::stop_token st) { runQUICDatagramSender(st); }); });
}

Status QUICTransport::send(SealedPacket packet) {
  startSender();
  // Success from here on means queued, not sent. A full queue is no error to the caller either:
  // the loss shows only in quicTxDropped.
  if (quicTxDead.load(std::memory_order_acquire)) return fail(senderStopped());
  if (quicTxCh.push(packet.bytes)) quicTxDropped.fetch_add(1, std::memory_order_relaxed);
  return {};
}

void QUICTransport::runQUICDatagramSender(std::stop_token st) {
  std::vector<std::vector<uint8_t>> batch(kQUICTxBatch);
  std::vector<std::span<const uint8_t>> views(kQUICTxBatch);
  quicOversizeSeries series;
  while (!st.stop_requested()) {
    const size_t n = quicTxCh.popUpTo(batch);
    if (n == 0) return;
    // popUpTo swaps buffers with the queue's slots, so the old views point at storage the queue
    // now owns and must be rebuilt after each pop.
    for (size_t i = 0; i < n; ++i) views[i] = batch[i];
    size_t next = 0;
    // next is the first datagram not yet dealt with. If 5 of 16 go out and the sixth is too large,
    // next goes from 5 to 6 and the remaining 10 are tried in the following call.
    while (next < n) {
      quic::DatagramSendResult r;
      if (quicConn)
        next += quicConn->sendDatagrams(std::span(views).subspan(next, n - next), r);
      else
        r = quicSendDatagram(nullptr, views[next]);
      if (next == n) break;
      // Only an oversize refusal can be survived, and only until the run has lasted 15 s. Other
      // failures go straight to the shutdown below.
      if (r.tooLarge) {
        uint64_t oversize = quicOversize.fetch_add(1, std::memory_order_relaxed) + 1;
        if (!series.observe(clock_.now())) {
          ++next;  // this one is dropped; the rest of the batch goes on
          continue;
        }
        logf("q7: quic-путь не несёт полный пакет (предел {} байт) дольше {} — закрываю соединение, переподключение "
             "выберет живой транспорт (oversize={} dropped={})",
             r.maxPayload, goDuration(kQUICOversizeRun), oversize, quicTxDropped.load(std::memory_order_relaxed));
      }
      // Stored before the close, so that whoever reacts to the closed connection already finds the
      // sender marked dead.
      quicTxDead.store(true, std::memory_order_release);
      if (quicConn) (void)quicConn->close(0, "session closed");
      return;
    }
  }
}

void QUICTransport::stopSender() {
  std::call_once(quicTxCloseOnce, [this] {
    // Closing the queue is what wakes a waiting sender; the stop request alone does not, because
    // the wait does not watch the stop token.
    quicTxCh.close();
    if (sender_.joinable()) sender_.request_stop();
  });
}

Result<std::span<const uint8_t>> QUICTransport::recv() {
  // Allocated by the first recv; until then recvBuffered has no buffer and reports nothing. 65536
  // bytes exceed the largest UDP payload.
  if (readBuf_.empty()) readBuf_.resize(65536);
  for (;;) {
    SteadyTime deadline = fromSteadyNs(quicDeadline.load(std::memory_order_acquire));
    auto n = quicReceiveDatagram(quicConn.get(), readBuf_, deadline);
    if (!n) return fail(n.error());
    // The packet may point into readBuf_, so it must be used before the next recv or recvBuffered
    // overwrites it.
    if (auto packet = packetFrom(std::span<const uint8_t>(readBuf_.data(), std::min(*n, readBuf_.size()))))
      return *packet;
  }
}

Result<std::optional<std::span<const uint8_t>>> QUICTransport::recvBuffered() {
  if (!quicConn || readBuf_.empty()) return std::optional<std::span<const uint8_t>>{};
  // The previous packet was taken (decrypted) before this call: its buffer
  // serves again.
  while (auto n = quicConn->tryReceiveDatagram(readBuf_))
    if (auto packet = packetFrom(std::span<const uint8_t>(readBuf_.data(), std::min(*n, readBuf_.size()))))
      return packet;
  return std::optional<std::span<const uint8_t>>{};
}

std::optional<std::span<const uint8_t>> QUICTransport::packetFrom(std::span<const uint8_t> dg) {
  auto step = superframes_.consume(dg);
  if (!step) {  // a broken fragment costs only itself
    brokenFragments_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  // A datagram that is no fragment is itself the sealed packet and passes through without a copy.
  if (!step->fragment) return dg;
  if (step->packet.empty()) return std::nullopt;  // more fragments to come
  return step->packet;
}

void QUICTransport::setDeadline(SteadyTime t) { quicDeadline.store(steadyNs(t), std::memory_order_release); }

Status QUICTransport::close() {
  Status st;
  // The caller gets the connection's close status; stopping the sender has none of its own.
  if (quicConn) st = quicConn->close(0, "session closed");
  stopSender();
  return st;
}

// --- stream mode ---

Result<size_t> QUICSessionStream::read(uint8_t* buf, size_t n) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  return ep_->streamRead(id_, std::span<uint8_t>(buf, n), fromSteadyNs(deadline_.load(std::memory_order_acquire)));
}

Result<size_t> QUICSessionStream::write(const uint8_t* buf, size_t n) {
  if (closed_.load(std::memory_order_acquire)) return fail(closedError());
  return ep_->streamWrite(id_, std::span<const uint8_t>(buf, n),
                          fromSteadyNs(deadline_.load(std::memory_order_acquire)));
}

void QUICSessionStream::setDeadline(SteadyTime t) {
  deadline_.store(steadyNs(t), std::memory_order_release);
  ep_->wakeWaiters();
}

Status QUICSessionStream::close() {
  // Only the first caller goes on, so the destructor may close again. Setting the flag first makes
  // new reads and writes fail here and not reach the endpoint.
  if (closed_.exchange(true)) return {};
  (void)ep_->streamClose(id_);
  return ep_->close(0, "session closed");
}

// --- opening ---

quic::Config quicDataConfig(const std::string& host) {
  quic::Config cfg;
  cfg.serverName = host;
  cfg.alpn = {"q7core/1"};
  cfg.handshakeIdleTimeout = kQUICDialTimeout;
  cfg.idleTimeout = std::chrono::seconds(600);
  // Far shorter than the 600 s idle limit, so a quiet tunnel is kept from timing out.
  cfg.keepAlivePeriod = std::chrono::seconds(15);
  cfg.enableDatagrams = true;
  cfg.maxDatagramFrameSize = 1400;
  // Stream windows grow from 4 to 32 MiB, the connection's from 8 to 48 MiB. The connection's is
  // the larger at both ends, so it does not hold back the single stream.
  cfg.streamWindowInitial = 4ull << 20;
  cfg.streamWindowMax = 32ull << 20;
  cfg.connectionWindowInitial = 8ull << 20;
  cfg.connectionWindowMax = 48ull << 20;
  cfg.initialPacketSize = 1280;
  return cfg;
}

Result<std::unique_ptr<DataTransport>> openQUICData(const std::string& host, int64_t port, uint32_t sessionID,
                                                    Clock& clock) {
  // Taken before the dial, so that dialing and opening a stream share one budget: after a 3 s
  // handshake the stream has 0.5 s left.
  const SteadyTime deadline = std::chrono::steady_clock::now() + kQUICDialTimeout;
  quic::DialOptions opts;
  opts.config = quicDataConfig(host);
  opts.timeout = kQUICDialTimeout;
  auto dialed = quic::Endpoint::Dial(host, static_cast<int>(port), opts);
  if (!dialed) return fail(dialed.error());
  std::shared_ptr<quic::Endpoint> ep = std::move(*dialed);

  // The windows are counted in bytes, so they scale with d: 1280 gives 40,960 to start and
  // 25,600,000 at most, 1200 gives 38,400 and 24,000,000.
  const quic::ByteCount d = ep->remoteIsUDP() ? 1280 : 1200;
  ep->setCongestionController(newDataCongestionController(d, kInitialWindowPackets * d, kMaxWindowPackets * d));

  if (ep->localSupportsDatagrams() && ep->peerSupportsDatagrams())
    return std::unique_ptr<DataTransport>(
        std::make_unique<QUICTransport>(std::make_unique<EndpointConn>(ep), sessionID, clock));

  // Reached when either side lacks datagrams. The stream shares ownership of the endpoint, which
  // keeps it alive after this function returns.
  auto id = ep->openStream(deadline);
  if (!id) {
    (void)ep->close(0, "stream failed");
    return fail(id.error());
  }
  return std::unique_ptr<DataTransport>(
      std::make_unique<StreamTransport>(std::make_unique<QUICSessionStream>(ep, *id)));
}

}  // namespace q7
