#pragma once
// One open data session: what the "open" exchange returned, the connection of
// the transport in use, and the buffers and counters the frame paths share.
// Open() builds it; the packet loop and the watchdog use it through
// DataSession; Close() releases its connections.
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "protocol/config.h"
#include "protocol/control.h"
#include "protocol/data_session.h"
#include "protocol/profile.h"
#include "protocol/routing_policy.h"
#include "protocol/stream_framing.h"

namespace q7 {

// Wire constants of the data plane.
inline constexpr size_t kSealHeaderSize = 12;  // session id, sequence, direction label = the nonce
inline constexpr size_t kSealOverhead = kSealHeaderSize + Aead::kTagSize;
inline constexpr size_t kReadBufSize = 65535;
inline constexpr uint8_t kLabelC2S[4] = {'C', '2', 'S', 0};

// Superframe fragments: large sealed packets from the server split over
// several datagrams.
inline constexpr size_t kSuperframeHeaderSize = 20;
inline constexpr uint8_t kSuperframeMagic[4] = {'q', '7', 'S', 'F'};
inline constexpr uint32_t kSuperframeMaxFragments = 128;
inline constexpr uint32_t kSuperframeMaxTotal = 262144;
inline constexpr std::chrono::seconds kSuperframeLifetime{2};

struct udpSuperframeReassembly {
  uint32_t totalLength = 0;
  uint32_t fragmentCount = 0;
  uint32_t received = 0;       // distinct fragments stored
  uint64_t receivedBytes = 0;  // their total size
  std::vector<std::vector<uint8_t>> parts;  // empty until that fragment arrives
  WallTime createdAt;
};

// What consumeUDPSuperframe made of one datagram.
struct SuperframeStep {
  bool fragment = false;               // the datagram was a superframe fragment
  std::span<const uint8_t> packet;     // the reassembled sealed packet once complete
};

// The recvmmsg call, replaceable so tests can play a kernel without it.
using RecvMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout);

// Batched UDP receive state: up to 16 datagrams per system call.
struct udpRecvState {
  static constexpr int kSlots = 16;
  static constexpr size_t kBufSize = 65535;
  static constexpr socklen_t kNameSize = 112;

  std::vector<uint8_t> buffers;  // kSlots buffers of kBufSize bytes, back to back
  std::array<size_t, kSlots> lengths{};
  int count = 0;
  int next = 0;
  std::array<iovec, kSlots> iovecs{};
  std::array<mmsghdr, kSlots> headers{};
  std::array<std::array<uint8_t, kNameSize>, kSlots> names{};
  bool noBatch = false;  // batching was refused: single reads for good
  bool prepared = false;
  RecvMmsgFn recvmmsgCall = ::recvmmsg;
};

class Session final : public DataSession {
 public:
  explicit Session(Clock& clock = systemClock());
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- what the "open" exchange returned ---
  q7::Config Config;
  std::string Username;
  q7::Profile Profile;
  std::string Transport;  // "udp", "tcp", "ws" or "quic"
  int64_t UDPPort = 0;
  int64_t DataPort = 0;
  uint32_t SessionID = 0;
  std::string SessionKey;  // 32 bytes; never logged
  std::string CipherName;  // "chacha20-poly1305" or "aes-128-gcm"
  std::unique_ptr<Aead> aead;
  IPv4 TunnelIP{};
  int64_t TunnelMTU = 0;
  std::vector<Node> Nodes;
  RoutingPolicy Routing;

  // --- connections ---
  std::unique_ptr<Socket> udpConn;
  // The single stream of a one-lane TCP or WebSocket session. The TCP lanes
  // (several connections, each with its own write lock, and their fan-in
  // queue) and the QUIC connection, stream and datagram sender join the
  // record with their transports.
  std::unique_ptr<DataStream> tcpConn;

  // --- shared by the reader, the writers and the watchdog ---
  std::atomic<int64_t> lastDataRx{0};  // Unix ns of the last frame received; 0 = never
  std::atomic<int64_t> lastDataTx{0};  // Unix ns of the last frame handed to the transport
  std::mutex seqMu;
  uint32_t seq = 1;  // guarded by seqMu; never 0
  std::mutex writeMu;  // serialises writes on the shared connection

  // --- owned by the one reading thread ---
  std::vector<uint8_t> readBuf;
  udpRecvState udpRecv;
  std::vector<uint8_t> decryptBuf;
  std::unique_ptr<std::unordered_map<uint32_t, udpSuperframeReassembly>> superframes;
  std::vector<uint8_t> reassembled;

  // --- DataSession ---
  Result<Frame> ReadFrame() override;
  Status SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) override;
  Status sendPlainFrame(std::span<const uint8_t> plain) override;
  DataActivityTimes DataActivity() const override;
  Status Close() override;
  int64_t tunnelMTU() const override { return TunnelMTU; }
  const RoutingPolicy& routing() const override { return Routing; }
  bool torrentBypassEnabled() const override { return Config.TorrentBypassEnabled; }

  // The data peer's IPv4 address; empty for an IPv6 peer or without a socket.
  std::optional<IPv4> ServerIPv4() const;

  // Sends a ping and waits up to timeout for the answer (a pong).
  Status PingWait(std::chrono::nanoseconds timeout);
  // Up to three pings; any frame received meanwhile proves the path as well.
  Status probeDataPath(std::chrono::nanoseconds pingTimeout = std::chrono::milliseconds(1500));

  // --- frame internals (also used by the transports) ---
  uint32_t nextSeq();
  Result<std::vector<uint8_t>> encrypt(uint32_t seq, std::span<const uint8_t> plain);
  // Opens a sealed packet into decryptBuf; the view lives until the next call.
  Result<std::span<const uint8_t>> decrypt(std::span<const uint8_t> sealed);
  Result<std::vector<uint8_t>> decryptCopy(std::span<const uint8_t> sealed);
  Result<Frame> readFrameInner();
  Result<Frame> readStreamFrame(DataStream& r);
  Result<SuperframeStep> consumeUDPSuperframe(std::span<const uint8_t> datagram);
  void cleanupUDPSuperframes(WallTime now);
  Result<Frame> readPingReply();
  // Read and write deadline on every connection; the zero time clears them.
  void setDataDeadline(SteadyTime t);

  // --- UDP transport ---
  Status openUDPData(const std::string& host, int64_t port);
  // One datagram: a view into a receive buffer, valid until the next call.
  Result<std::span<const uint8_t>> readUDPDatagram();
  Status refillUDPDatagrams();

  Clock& clock() const { return clock_; }

 private:
  // buf = 12 spare bytes, the plaintext, 16 spare bytes: fills the header
  // with the given sequence and seals the plaintext in place.
  Status sealInPlace(uint32_t seq, std::span<uint8_t> buf);
  // Takes a sequence number, seals buf (laid out as for sealInPlace) and sends it.
  Status sendBuilt(std::span<uint8_t> buf);
  Status writeSealed(std::span<const uint8_t> sealed);
  Result<Frame> frameFrom(std::span<const uint8_t> plain);
  Result<std::span<const uint8_t>> readOneUDPDatagram();
  int64_t nowUnixNs() const;

  Clock& clock_;
  std::mutex closeMu_;
};

// Sets SO_RCVBUFFORCE and SO_SNDBUFFORCE; silently does nothing without the
// network administration capability.
void forceSocketBuffers(int fd, int size);
// Path-MTU discovery off, so large frames leave as IP fragments.
void setUDPDontFragmentOff(int fd);

// --- opening ---

// A data-path failure: same text, the inner error as cause, marked so the
// automatic transport fallback recognises it.
Error dataOpenError(const Error& inner);
bool isDataOpenError(const Error& err);

// What Open needs from the outside; tests replace the pieces.
struct OpenDeps {
  ControlExchange control = aeadControl;
  std::function<Error(const std::string& host, const Error& err)> explainNodeAddress = q7::explainNodeAddress;
  Clock* clock = &systemClock();
  std::chrono::nanoseconds pingTimeout = std::chrono::milliseconds(1500);
};

// One attempt: the session on success, and the transport the server chose
// (also on failure, once the response was read).
struct OpenAttempt {
  Result<std::unique_ptr<Session>> session;
  std::string transport;
};

Result<std::unique_ptr<Session>> Open(const Config& cfg, const OpenDeps& deps = OpenDeps{});
OpenAttempt openProbed(const std::string& pref, const Config& cfg, const OpenDeps& deps = OpenDeps{});
OpenAttempt openWithPreference(const std::string& pref, const Config& cfg, const OpenDeps& deps = OpenDeps{});

int64_t negotiatedDataConnCount(const ControlResponse& resp);
bool containsFeature(const std::vector<std::string>& features, std::string_view name);
Result<std::unique_ptr<Aead>> newSessionAEAD(std::string_view cipherName, std::string_view key);

}  // namespace q7
