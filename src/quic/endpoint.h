#pragma once
// A QUIC client connection with its own connected UDP socket and one I/O
// thread: the blocking, thread-safe face of the sans-IO Connection. The I/O
// thread sends whatever the connection has (batched with sendmmsg, runs of
// equal-size packets as one segmented message; the connection itself paces
// by its controller's TimeUntilSend, so a batch holds only what the pacer
// released), receives with recvmmsg (coalesced by UDP_GRO where the kernel
// does it), runs the timers and wakes the callers waiting for datagrams,
// stream data, room or the handshake. close() from any thread ends every
// wait with the connection's close error. The socket sets DF and leaves
// fragmentation alone; the connection's path-MTU search goes no higher than
// the route's MTU, and a packet the kernel refuses as too large lowers it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/socket.h>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/resolve.h"
#include "quic/connection.h"

namespace q7::quic {

struct DialOptions {
  Config config;                  // serverName is set to the host when empty
  Duration timeout = 3500ms;      // name lookup and handshake together
  HostLookup lookup;              // empty: the system resolver
  int socketBuffer = 4 << 20;     // SO_RCVBUF and SO_SNDBUF (forced where permitted)
};

// What a datagram send came to.
struct DatagramSendResult {
  Status status;          // success, or why not
  bool tooLarge = false;  // refused for its size: nothing this size fits the path
  size_t maxPayload = 0;  // with tooLarge: the largest payload that would fit
};

// Sends a batch of datagrams laid out back to back in one buffer, in as few
// system calls as the kernel allows: each run of equal-size datagrams (a
// shorter one may end it, at most 64 per run) becomes one message with
// UDP_SEGMENT, the rest plain messages, all handed over with sendmmsg. A
// datagram longer than the `alone` limit (a path-MTU probe) is always a
// message of its own. When the kernel refuses segmentation it is switched
// off for good and the batch goes out as plain messages.
class UDPBatchSender {
 public:
  using SendMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned int vlen, int flags);
  static constexpr size_t kMaxDatagrams = 64;

  struct Outcome {
    size_t messages = 0;  // messages the kernel took
    size_t lost = 0;      // datagrams it refused
    bool tooLarge = false;  // one was refused as larger than the route carries
  };

  explicit UDPBatchSender(int fd) : fd_(fd) {}
  void setSocket(int fd) { fd_ = fd; }
  // For an unconnected socket: where the following sends go (kept by
  // pointer; none for a connected socket).
  void setDestination(const sockaddr* to, socklen_t len) {
    to_ = to;
    toLen_ = len;
  }
  // At most kMaxDatagrams sizes; the datagrams follow each other in buf.
  Outcome send(const uint8_t* buf, std::span<const size_t> sizes, size_t alone);
  bool segmentation() const { return gso_; }

  SendMmsgFn sendmmsgCall = ::sendmmsg;  // replaceable in tests

 private:
  // Lays out the messages for datagrams from `from` on, numbered from
  // message m on; returns the number of messages then laid out.
  size_t plan(const uint8_t* buf, std::span<const size_t> sizes, size_t from, size_t m, size_t alone);

  int fd_;
  const sockaddr* to_ = nullptr;
  socklen_t toLen_ = 0;
  bool gso_ = true;
  mmsghdr msgs_[kMaxDatagrams];
  iovec iov_[kMaxDatagrams];
  size_t firstOf_[kMaxDatagrams];  // the first datagram of each message
  size_t countOf_[kMaxDatagrams];  // datagrams in each message
  alignas(cmsghdr) uint8_t control_[kMaxDatagrams][CMSG_SPACE(sizeof(uint16_t))];
};

class Endpoint {
 public:
  // Resolves host (IPv4 answers first), connects a UDP socket to host:port
  // and completes the handshake within the timeout.
  static Result<std::unique_ptr<Endpoint>> Dial(const std::string& host, int port, DialOptions opts);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  std::optional<IPAddr> remoteIP() const { return remote_; }
  // The remote address is a UDP address (always, for this endpoint).
  bool remoteIsUDP() const { return true; }
  bool localSupportsDatagrams();
  bool peerSupportsDatagrams();
  void setCongestionController(std::unique_ptr<SendAlgorithm> cc);
  ConnectionStats stats();

  // Queues one datagram, waiting while the connection's queue is full.
  DatagramSendResult sendDatagram(std::span<const uint8_t> payload);
  // Queues datagrams in order under one lock and one wake-up of the I/O
  // thread, waiting while the connection's queue is full. Returns how many
  // were queued; when that is fewer than all, failure says why the next one
  // was not.
  size_t sendDatagrams(std::span<const std::span<const uint8_t>> payloads, DatagramSendResult& failure);
  // The next datagram copied into out (cut to out's size); its full size.
  // A passed deadline fails with "i/o timeout"; the zero time waits forever.
  Result<size_t> receiveDatagram(std::span<uint8_t> out, SteadyTime deadline);
  // A datagram already received, copied into out, without waiting.
  std::optional<size_t> tryReceiveDatagram(std::span<uint8_t> out);

  // Opens a bidirectional stream, waiting while the peer's limit forbids it.
  Result<int64_t> openStream(SteadyTime deadline);
  // At least one byte, or the end of the stream (ErrorKind::EndOfStream).
  Result<size_t> streamRead(int64_t id, std::span<uint8_t> out, SteadyTime deadline);
  // Takes at least one byte, waiting for room in the send buffer.
  Result<size_t> streamWrite(int64_t id, std::span<const uint8_t> data, SteadyTime deadline);
  // Ends the stream's sending side (FIN) and fails waits on it.
  Status streamClose(int64_t id);

  // Application close with code and reason; idempotent, safe from any
  // thread. The CONNECTION_CLOSE goes out before the I/O thread stops.
  Status close(uint64_t code, std::string_view reason);
  bool closed();
  // Wakes every waiter so it re-reads deadlines set from another thread.
  void wakeWaiters();

 private:
  Endpoint(int fd, int wakeFd, IPAddr remote, std::unique_ptr<Connection> conn);
  void ioLoop(std::stop_token st);
  void flushLocked(std::unique_lock<std::mutex>& lk, Time now);
  void kick();
  Error closedErrorLocked() const;
  // Waits on cv_ until pred() or the deadline or the close; the lock is held.
  Status waitLocked(std::unique_lock<std::mutex>& lk, SteadyTime deadline, const auto& pred);

  int fd_;
  int wakeFd_;
  IPAddr remote_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Connection> conn_;  // under mu_
  bool closing_ = false;              // close() was called (under mu_)
  std::optional<Error> ioError_;      // why the socket ended the dial (under mu_)
  std::atomic<bool> stopped_{false};  // the I/O thread has ended
  std::atomic<bool> wakePending_{false};  // an eventfd wake-up is on its way
  std::jthread io_;
  std::unique_ptr<uint8_t[]> sendBuf_;  // the I/O thread's
  std::unique_ptr<uint8_t[]> recvBuf_;
  UDPBatchSender sender_;               // with sendBuf_, the flusher's
  bool flushing_ = false;               // a flush owns sendBuf_ (under mu_)
  bool flushAgain_ = false;             // another flush was asked for meanwhile
  bool gro_ = false;                    // the socket coalesces received datagrams
};

}  // namespace q7::quic
