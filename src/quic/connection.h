#pragma once
// Our QUIC v1 client connection (RFC 9000/9001/9002, DATAGRAM frames of
// RFC 9221), sans-IO: it never touches a socket or a clock. The driver owns
// the UDP socket (connected to the server), the thread and the timer:
//
//   auto conn = quic::Connection::client(cfg, now);     // Result<unique_ptr>
//   if (!conn) -> error (bad config, TLS setup)
//   loop:
//     while (size_t n = c->send(now, buf))  sendto(buf, n);   // buf >= kMaxUDPPayload
//     wait for the socket until c->nextTimeout() (none: wait for the socket only)
//     on a datagram:  c->receive(bytes, now);
//     at the timeout: c->onTimeout(now);
//     after each receive/timeout/API call: call send() again until it gives 0,
//     then check handshakeComplete(), receiveDatagram(), streamRead(), isClosed().
//   c->setCongestionController(bbr) right after handshakeComplete() (or before).
//   c->close(0, "session closed"); isClosed() is true at once; the next send()
//     returns the CONNECTION_CLOSE datagram (nextTimeout() says "now" until
//     then), later ones return 0.
//
// The socket is connected to the server, so receive() takes no source
// address: everything that arrives is from the peer. Everything is
// single-threaded: the driver serialises all calls. The peer's key updates
// are followed; the client never starts one. Packets start at
// Config::initialPacketSize; once the handshake is confirmed, path-MTU
// probes (PING and PADDING) search up to the peer's max_udp_payload_size and
// Config::maxPacketSize, and each size they prove goes to the congestion
// controller's SetMaxDatagramSize. The driver reports a packet the kernel
// refused for its size with onPacketTooBig().
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/event.h"
#include "quic/congestion/send_algorithm.h"
#include "quic/time.h"

namespace q7::quic {

using namespace std::chrono_literals;

// The largest UDP payload send() writes; give it a buffer at least this big.
constexpr size_t kMaxUDPPayload = 1500;

struct Config {
  std::string serverName;                     // SNI; also the host we dial
  std::vector<std::string> alpn{"q7core/1"};  // offered in this order
  // The server certificate is never verified: the data is authenticated by
  // the session cipher above us.
  Duration handshakeIdleTimeout = 3500ms;
  Duration idleTimeout = 600s;
  Duration keepAlivePeriod = 15s;  // PING after this much quiet; 0 = off
  bool enableDatagrams = true;
  uint64_t maxDatagramFrameSize = 1400;  // largest DATAGRAM frame we accept
  uint64_t streamWindowInitial = 4ull << 20;
  uint64_t streamWindowMax = 32ull << 20;
  uint64_t connectionWindowInitial = 8ull << 20;
  uint64_t connectionWindowMax = 48ull << 20;
  size_t initialPacketSize = 1280;  // UDP payload size until the path proves more
  // The largest UDP payload the local interface carries: the path-MTU search
  // goes no higher (nor above kMaxUDPPayload or the peer's limit).
  size_t maxPacketSize = kMaxUDPPayload;
  bool pathMTUDiscovery = true;
  EventFunc log;                    // diagnostics; empty = silence
};

enum class DatagramStatus {
  Ok,        // queued; goes out with the next send()
  TooLarge,  // never fits: maxPayload is the largest payload that would
  Blocked,   // the queue is full or the handshake is not done; try later
  NotSupported,  // the peer did not offer datagrams
  Closed,
};
struct DatagramResult {
  DatagramStatus status = DatagramStatus::Ok;
  size_t maxPayload = 0;  // set with TooLarge
};

struct StreamReadResult {
  size_t bytes = 0;
  bool fin = false;  // all data of the stream has been read
};

// Statistics for diagnostics and tests.
struct ConnectionStats {
  uint64_t packetsSent = 0, packetsReceived = 0, packetsLost = 0, packetsDropped = 0;
  uint64_t bytesSent = 0, bytesReceived = 0;
  uint64_t datagramsSent = 0, datagramsReceived = 0, datagramsDropped = 0;
  uint64_t ackOnlySent = 0;   // packets that carried nothing but ACK (and padding)
  uint64_t mtuProbesSent = 0, mtuProbesLost = 0;
  size_t packetSize = 0;      // the UDP payload size regular packets use now
  Duration smoothedRTT{}, minRTT{}, latestRTT{};
  ByteCount bytesInFlight = 0, congestionWindow = 0;
};

class Connection {
 public:
  static Result<std::unique_ptr<Connection>> client(const Config& cfg, Time now);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One UDP datagram from the server (possibly several coalesced packets).
  // Undecryptable or malformed packets are dropped silently; protocol errors
  // close the connection.
  void receive(std::span<const uint8_t> datagram, Time now);
  // Writes the next UDP datagram into out and returns its size; 0 = nothing
  // to send now (see nextTimeout()).
  size_t send(Time now, std::span<uint8_t> out);
  // When onTimeout() must be called next (loss, PTO, ACK delay, pacing,
  // keep-alive, idle); none when closed.
  std::optional<Time> nextTimeout() const;
  void onTimeout(Time now);

  bool handshakeComplete() const;
  bool localSupportsDatagrams() const;
  bool peerSupportsDatagrams() const;  // the peer sent max_datagram_frame_size > 0
  // The largest datagram payload that fits one packet right now.
  size_t maxDatagramPayload() const;
  // The UDP payload size regular packets use now.
  size_t packetSize() const;
  // The kernel refused a packet as larger than the path it knows allows
  // limit bytes of UDP payload: packets shrink at once.
  void onPacketTooBig(size_t limit, Time now);
  DatagramResult sendDatagram(std::span<const uint8_t> payload);
  // Copies the oldest received datagram into out (truncating to out's size)
  // and returns its full size; none when there is none.
  std::optional<size_t> receiveDatagram(std::span<uint8_t> out);
  bool hasDatagram() const;

  // Opens the client's next bidirectional stream; none while the peer's
  // stream limit forbids it (retry after receive()).
  std::optional<int64_t> openStream();
  // Queues data (and FIN when fin is set) and returns how many bytes were
  // taken; less than data.size() when the send buffer is full.
  size_t streamWrite(int64_t id, std::span<const uint8_t> data, bool fin = false);
  StreamReadResult streamRead(int64_t id, std::span<uint8_t> out);
  // Bytes ready to read (or a FIN to report) on the stream.
  bool streamReadable(int64_t id) const;
  // True when streamWrite would take at least one byte.
  bool streamWritable(int64_t id) const;
  // Sends RESET_STREAM and STOP_SENDING; the stream is gone afterwards.
  void streamReset(int64_t id, uint64_t errorCode);

  // Application close (CONNECTION_CLOSE type 0x1d) with code and reason.
  void close(uint64_t code, std::string_view reason);
  // Closed (by us, by the peer, by a timeout, by a protocol error); a closing
  // connection may still have a CONNECTION_CLOSE to send().
  bool isClosed() const;
  // Why it closed: "" while open.
  const std::string& closeReason() const;
  // True once the peer's CONNECTION_CLOSE arrived with an application code.
  bool closedByPeer() const;

  void setCongestionController(std::unique_ptr<SendAlgorithm> cc);
  SendAlgorithm& congestionController();
  const RTTStatsProvider& rttStats() const;
  ConnectionStats stats() const;
  std::string negotiatedALPN() const;

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace q7::quic
