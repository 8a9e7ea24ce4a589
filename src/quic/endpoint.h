#pragma once
// A QUIC client connection with its own connected UDP socket and one I/O
// thread: the blocking, thread-safe face of the sans-IO Connection. The I/O
// thread sends whatever the connection has (batched with sendmmsg; the
// connection itself paces by its controller's TimeUntilSend), receives with
// recvmmsg, runs the timers and wakes the callers waiting for datagrams,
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
  // The next datagram copied into out (cut to out's size); its full size.
  // A passed deadline fails with "i/o timeout"; the zero time waits forever.
  Result<size_t> receiveDatagram(std::span<uint8_t> out, SteadyTime deadline);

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
  void flushLocked(Time now);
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
};

}  // namespace q7::quic
