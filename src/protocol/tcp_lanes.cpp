/*
 * Carries sealed packets over one or several TCP connections. A send picks a lane from the
 * packet's flow number and writes prefix and packet under that lane's lock. With one lane, recv()
 * parses frames straight from the lane's read buffer; with more, the first recv() starts a thread
 * per lane that copies frames into a shared bounded queue, and spent buffers return to those
 * threads through a pool. Lanes must all be added before traffic starts, since lanes_ is read
 * without a lock. Closing shuts the queue and the connections, which releases the threads so that
 * the destructor can join them.
 */
#include "protocol/tcp_lanes.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "base/bytes.h"
#include "base/socket.h"
#include "protocol/session.h"
#include "protocol/udp_transport.h"

namespace q7 {
namespace {

constexpr auto kLaneDialTimeout = std::chrono::milliseconds(3500);
constexpr int kLaneKeepAliveSeconds = 15;
// Queue slots per lane: 3 lanes give a queue of 12 frames and a pool of up to 14 spent buffers.
constexpr size_t kFanInPerLane = 4;

Error invalidSize(uint64_t n) { return Error(fmt::format("invalid data frame size {}", n)); }

// Every option is best effort: the results are ignored, and a lane whose options were refused
// still works.
void tuneLaneSocket(int fd) {
  int on = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int period = kLaneKeepAliveSeconds;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  (void)setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  int size = kLaneSocketBuffer;
  (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  forceSocketBuffers(fd, kLaneSocketBuffer);
}

}  // namespace

// --- buffered frame reader ---

Status BufferedStream::fill(size_t need) {
  if (tail_ - head_ >= need) return {};
  // Compacts only when the room behind head_ is too small. With a 262144-byte buffer and head_ at
  // 262000, a need of 4 fits, while a need of 1000 forces the move. The move overwrites frames
  // handed out earlier, which is why a view ends at the next call. need must not exceed the buffer
  // size; readFrame() checks that.
  if (buf_.size() - head_ < need) {  // move what is left to the front
    std::memmove(buf_.data(), buf_.data() + head_, tail_ - head_);
    tail_ -= head_;
    head_ = 0;
  }
  while (tail_ - head_ < need) {
    // Asks for all the free room, not just the need, so one read can bring in several frames for
    // later calls to serve from memory.
    auto k = s_.read(buf_.data() + tail_, buf_.size() - tail_);
    if (!k) {
      if (tail_ > head_ && k.error().kind() == ErrorKind::EndOfStream)
        return fail(Error("unexpected EOF", ErrorKind::EndOfStream));
      return fail(k.error());
    }
    tail_ += *k;
  }
  return {};
}

std::optional<Result<std::span<const uint8_t>>> BufferedStream::bufferedFrame() {
  size_t have = tail_ - head_;
  if (have < 4) return std::nullopt;
  uint32_t n = loadBE32(buf_.data() + head_);
  // head_ stays on the bad prefix, so later calls report the same error again.
  if (n == 0 || n > kMaxStreamFrame) return Result<std::span<const uint8_t>>(fail(invalidSize(n)));
  if (have < 4 + size_t(n)) return std::nullopt;
  std::span<const uint8_t> out(buf_.data() + head_ + 4, n);
  head_ += 4 + n;
  return Result<std::span<const uint8_t>>(out);
}

Result<std::span<const uint8_t>> BufferedStream::readFrame() {
  if (auto st = fill(4); !st) return fail(st.error());
  uint32_t n = loadBE32(buf_.data() + head_);
  if (n == 0 || n > kMaxStreamFrame) return fail(invalidSize(n));
  // With the default buffer, packets up to 262140 bytes are returned in place; larger ones go
  // through big_.
  if (4 + size_t(n) <= buf_.size()) {
    if (auto st = fill(4 + size_t(n)); !st) return fail(st.error());
    std::span<const uint8_t> out(buf_.data() + head_ + 4, n);
    head_ += 4 + n;
    return out;
  }
  // Larger than the buffer: what is buffered, then the rest straight in.
  head_ += 4;
  big_.resize(n);
  // Everything buffered belongs to this frame, as the frame is larger than the buffer, so the
  // buffer is empty afterwards.
  size_t got = std::min<size_t>(tail_ - head_, n);
  std::memcpy(big_.data(), buf_.data() + head_, got);
  head_ += got;
  // Asks for no more than the rest of this frame, so the next prefix stays in the stream.
  while (got < n) {
    auto k = s_.read(big_.data() + got, n - got);
    if (!k) {
      if (k.error().kind() == ErrorKind::EndOfStream) return fail(Error("unexpected EOF", ErrorKind::EndOfStream));
      return fail(k.error());
    }
    got += *k;
  }
  return std::span<const uint8_t>(big_.data(), n);
}

// --- lane choice ---

size_t laneIndexForUploadPlain(std::span<const uint8_t> plain, size_t lanes) {
  // Also keeps a lane count of 0 out of the modulo.
  if (lanes <= 1) return 0;
  return uploadFlowOfPlain(plain) % static_cast<uint32_t>(lanes);
}

// --- dialling ---

Result<std::unique_ptr<DataStream>> dialTCPLane(const std::string& host, int64_t port) {
  DialOptions opts;
  opts.timeout = kLaneDialTimeout;
  auto sock = dialTCP(host, static_cast<int>(port), opts);
  if (!sock) return fail(sock.error());
  tuneLaneSocket((*sock)->fd());
  return std::unique_ptr<DataStream>(std::make_unique<SocketStream>(std::move(*sock)));
}

Result<std::unique_ptr<TCPLanesTransport>> openTCPData(const std::string& host, int64_t port) {
  auto lane = dialTCPLane(host, port);
  if (!lane) return fail(lane.error());
  return std::make_unique<TCPLanesTransport>(std::move(*lane));
}

TCPLanesTransport::TCPLanesTransport(std::unique_ptr<DataStream> first) { addLane(std::move(first)); }

TCPLanesTransport::~TCPLanesTransport() {
  (void)close();
  // Joined here and not by member destruction, which would first destroy pool_ and poolMu_,
  // declared after readers_, while a reader may still use them.
  readers_.clear();  // joins the lane readers, which the close released
}

void TCPLanesTransport::addLane(std::unique_ptr<DataStream> s) {
  lanes_.push_back(std::make_unique<DataLane>(std::move(s)));
}

void TCPLanesTransport::dialExtraLanes(const std::string& host, int64_t port, int n) {
  // The cap counts lanes already present: with one lane and n = 10, at most 7 are added.
  for (int i = 0; i < n && lanes_.size() < size_t(kMaxTCPLanes); ++i) {
    auto lane = dialTCPLane(host, port);
    if (!lane) return;
    addLane(std::move(*lane));
  }
}

// --- sending ---

Status TCPLanesTransport::send(SealedPacket packet) {
  if (packet.bytes.empty() || packet.bytes.size() > kMaxStreamFrame) return fail(invalidSize(packet.bytes.size()));
  // One flow number maps to one lane as long as the lane count stays fixed: flow 10 over 4 lanes
  // goes to lane 2.
  DataLane& lane = *lanes_[lanes_.size() > 1 ? packet.flow % uint32_t(lanes_.size()) : 0];
  std::lock_guard lk(lane.writeMu);
  // The prefix and the packet in one write: with no-delay on, two writes
  // would be two segments.
  size_t total = 4 + packet.bytes.size();
  // Grows only and starts at 64 KiB, so typical packets cause no further allocation.
  if (lane.wbuf.size() < total) lane.wbuf.resize(std::max<size_t>(total, 65536));
  storeBE32(lane.wbuf.data(), uint32_t(packet.bytes.size()));
  std::memcpy(lane.wbuf.data() + 4, packet.bytes.data(), packet.bytes.size());
  return writeAllStream(*lane.conn, std::span<const uint8_t>(lane.wbuf.data(), total));
}

void TCPLanesTransport::warmLanes() {
  if (!warm_) return;
  // Lane 0 is skipped. A failed seal or write is passed over, so the other lanes still get their
  // frame.
  for (size_t i = 1; i < lanes_.size(); ++i) {
    auto sealed = warm_();
    if (!sealed) continue;
    DataLane& lane = *lanes_[i];
    std::lock_guard lk(lane.writeMu);
    (void)writeStreamDataFrame(*lane.conn, *sealed);
  }
}

// --- receiving ---

Result<std::span<const uint8_t>> TCPLanesTransport::recvFirstLane() {
  // Once the lane readers run, lane 0 is theirs.
  if (rxCh_) return recv();
  return lanes_.front()->reader.readFrame();
}

void TCPLanesTransport::startTCPFanIn() {
  {
    // Under the lock, either close() finds the queue and closes it, or this finds closed_ set and
    // closes it. Without that order, a close() in between could leave recv() waiting for ever.
    std::lock_guard lk(closeMu_);
    rxCh_ = std::make_unique<Channel<rxFrame>>(kFanInPerLane * lanes_.size());
    if (closed_.load()) {
      rxCh_->close();
      return;
    }
    for (auto& lane : lanes_) readers_.emplace_back([this, l = lane.get()] { laneReadLoop(*l); });
  }
  // Outside closeMu_, so that a write that blocks cannot keep close() from closing the lane under
  // it.
  warmLanes();
}

std::vector<uint8_t> TCPLanesTransport::takeBuffer() {
  std::lock_guard lk(poolMu_);
  if (pool_.empty()) return {};
  std::vector<uint8_t> b = std::move(pool_.back());
  pool_.pop_back();
  return b;
}

void TCPLanesTransport::laneReadLoop(DataLane& lane) {
  for (;;) {
    rxFrame f;
    auto sealed = lane.reader.readFrame();
    if (!sealed) {
      // The error travels in the queue behind the frames this lane already delivered. Only this
      // reader ends; the other lanes go on.
      f.err = sealed.error();
      (void)rxCh_->send(std::move(f));
      return;
    }
    f.buf = takeBuffer();
    // The copy is needed because the view dies at the next readFrame(). A recycled buffer may be
    // larger than the frame, so f.n holds the length.
    if (f.buf.size() < sealed->size()) f.buf.resize(sealed->size());
    std::memcpy(f.buf.data(), sealed->data(), sealed->size());
    f.n = sealed->size();
    if (!rxCh_->send(std::move(f))) return;  // closed: the frame is dropped
  }
}

Result<std::span<const uint8_t>> TCPLanesTransport::recv() {
  if (lanes_.size() == 1) return lanes_.front()->reader.readFrame();
  std::call_once(rxOnce_, [this] { startTCPFanIn(); });
  // Calling again ends the life of the last view, so its buffer can go back to the lane readers.
  // If the pool is full, the buffer is released when current_ is overwritten.
  if (!current_.buf.empty()) {
    std::lock_guard lk(poolMu_);
    if (pool_.size() < kFanInPerLane * lanes_.size() + 2) pool_.push_back(std::move(current_.buf));
  }
  auto f = rxCh_->recv();
  if (!f) return fail(closedError());  // closed, and no lane had an error left to tell
  current_ = std::move(*f);
  if (current_.err) return fail(*current_.err);
  return std::span<const uint8_t>(current_.buf.data(), current_.n);
}

Result<std::optional<std::span<const uint8_t>>> TCPLanesTransport::recvBuffered() {
  using Out = std::optional<std::span<const uint8_t>>;
  if (lanes_.size() == 1) {
    auto f = lanes_.front()->reader.bufferedFrame();
    if (!f) return Out{};
    if (!*f) return fail(f->error());
    return Out(**f);
  }
  // Does not start the fan-in itself; until the first recv() it reports nothing buffered.
  if (!rxCh_) return Out{};
  if (!current_.buf.empty()) {
    std::lock_guard lk(poolMu_);
    if (pool_.size() < kFanInPerLane * lanes_.size() + 2) pool_.push_back(std::move(current_.buf));
  }
  auto f = rxCh_->tryRecv();
  if (!f) return Out{};
  current_ = std::move(*f);
  if (current_.err) return fail(*current_.err);
  return Out(std::span<const uint8_t>(current_.buf.data(), current_.n));
}

void TCPLanesTransport::setDeadline(SteadyTime t) {
  for (auto& lane : lanes_) lane->conn->setDeadline(t);
}

Status TCPLanesTransport::close() {
  std::optional<Error> first;
  {
    std::lock_guard lk(closeMu_);
    closed_.store(true);
    if (rxCh_) rxCh_->close();
  }
  // Done after releasing closeMu_. Every lane is closed even if one fails, and the first error is
  // the one returned.
  for (auto& lane : lanes_)
    if (Status st = lane->conn->close(); !st && !first) first = st.error();
  if (first) return fail(*first);
  return {};
}

}  // namespace q7
