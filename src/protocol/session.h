#pragma once
// One open data session: what the "open" exchange returned, the connection of
// the transport in use, and the buffers and counters the frame paths share.
// Open() builds it; the packet loop and the watchdog use it through
// DataSession; Close() releases its connections.
#include <algorithm>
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
#include <vector>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "protocol/config.h"
#include "protocol/control.h"
#include "protocol/data_session.h"
#include "protocol/data_transport.h"
#include "protocol/profile.h"
#include "protocol/routing_policy.h"
#include "protocol/stream_framing.h"
#include "protocol/udp_transport.h"

namespace q7 {

// Wire constants of the data plane.
inline constexpr size_t kSealHeaderSize = 12;  // session id, sequence, direction label = the nonce
inline constexpr size_t kSealOverhead = kSealHeaderSize + Aead::kTagSize;
inline constexpr uint8_t kLabelC2S[4] = {'C', '2', 'S', 0};
// Largest tunnel MTU the session accepts from the server.
inline constexpr int64_t kMaxTunnelMTU = 65535;
// Smallest: an IPv4 link must carry 68 bytes.
inline constexpr int64_t kMinTunnelMTU = 68;
// The tunnel MTU the datagram frame limit assumes when the server sent none
// (the TUN interface gets the same).
inline constexpr int64_t kFrameLimitDefaultMTU = 1360;

// A buffer frames are built and sealed in, reused for every frame its
// owner sends: the send path allocates nothing per frame once warm.
class sendScratch {
 public:
  std::span<uint8_t> get(size_t n) {
    if (cap_ < n) {
      cap_ = std::max<size_t>(n, 32768);
      mem_.reset(new uint8_t[cap_]);
    }
    return {mem_.get(), n};
  }

 private:
  std::unique_ptr<uint8_t[]> mem_;
  size_t cap_ = 0;
};

// One batch of IPv4 packets on its way out: the frames planned for it, the
// first of their (consecutive) sequence numbers and, once sealed, the
// datagrams. `packets` is a view of the caller's packets.
struct ipv4BatchBuild {
  struct frame {
    size_t first, count, plain;
  };
  std::span<const std::span<const uint8_t>> packets;
  std::vector<frame> plan;
  size_t total = 0;  // sealed bytes of all frames
  uint32_t firstSeq = 0;
  sendScratch scratch;
  std::vector<SealedPacket> sealed;
};

// The sequence number k places after s (1 follows 0xFFFFFFFF).
uint32_t seqAfter(uint32_t s, size_t k);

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
  int64_t TunnelMTU = 0;  // 0: the server sent none (consumers apply their default)
  std::vector<Node> Nodes;
  RoutingPolicy Routing;

  // --- the connection(s) the sealed packets travel over ---
  std::unique_ptr<DataTransport> transport;

  // --- shared by the reader, the writers and the watchdog ---
  std::atomic<int64_t> lastDataRx{0};  // Unix ns of the last frame received; 0 = never
  std::atomic<int64_t> lastDataTx{0};  // Unix ns of the last frame handed to the transport
  std::atomic<int64_t> lastPongRx{0};  // Unix ns of the last pong received; 0 = never
  std::mutex seqMu;
  uint32_t seq = 1;  // guarded by seqMu; never 0

  // --- owned by the one reading thread ---
  std::vector<uint8_t> decryptBuf;

  // --- DataSession ---
  Result<Frame> ReadFrame() override;
  Result<std::optional<Frame>> ReadBufferedFrame() override;
  Status SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) override;
  Status sendPlainFrame(std::span<const uint8_t> plain) override;
  DataActivityTimes DataActivity() const override;
  Status Close() override;
  uint64_t droppedDatagrams() const override;

  // The data peer's IPv4 address; empty for an IPv6 peer or without a transport.
  std::optional<IPv4> ServerIPv4() const;

  // Sends a ping and waits up to timeout for the answer (a pong).
  Status PingWait(std::chrono::nanoseconds timeout);
  // Up to three pings; any frame received meanwhile proves the path as well.
  Status probeDataPath(std::chrono::nanoseconds pingTimeout = std::chrono::milliseconds(1500));

  std::unique_ptr<ParallelSender> newParallelSender() override;
  std::unique_ptr<ParallelReceiver> newParallelReceiver(int workers) override;

  // --- frame internals ---
  uint32_t nextSeq();
  // n consecutive sequence numbers under one lock; returns the first.
  uint32_t takeSeqs(size_t n);
  Result<std::vector<uint8_t>> encrypt(uint32_t seq, std::span<const uint8_t> plain);
  // Opens a sealed packet into decryptBuf; the view lives until the next call.
  Result<std::span<const uint8_t>> decrypt(std::span<const uint8_t> sealed);
  Result<std::vector<uint8_t>> decryptCopy(std::span<const uint8_t> sealed);
  Result<Frame> readFrameInner();
  Result<Frame> readPingReply();
  // Read and write deadline on the transport; the zero time clears it.
  void setDataDeadline(SteadyTime t);

  // Dials the UDP transport to host:port for this session.
  Status openUDPData(const std::string& host, int64_t port, const HostResolver& resolve = systemResolveHost);
  // Dials the WebSocket transport (TLS, port 443) to the configured host.
  Status openWSData(const std::string& host);

  // Dials lane 0 of the TCP transport, then up to lanes - 1 more.
  Status openTCPData(const std::string& host, int64_t port, int64_t lanes);
  // Dials QUIC to host:port: datagrams when both sides support them, else a stream.
  Status openQUICData(const std::string& host, int64_t port);

  // The QUIC datagram flag and counters the packet loop reports.
  bool QUICDatagramMode() const;
  uint64_t QUICDatagramOversize() const;
  uint64_t QUICDatagramTxDropped() const;
  uint64_t quicOversizeCount() const override { return QUICDatagramOversize(); }
  uint64_t quicTxDroppedCount() const override { return QUICDatagramTxDropped(); }

  Clock& clock() const { return clock_; }

 private:
  // buf = 12 spare bytes, the plaintext, 16 spare bytes: fills the header
  // with the given sequence and seals the plaintext in place.
  Status sealInPlace(uint32_t seq, std::span<uint8_t> buf);
  Status sealWith(Aead& cipher, uint32_t seq, std::span<uint8_t> buf) const;
  // The three steps of sending an IPv4 batch (see ParallelSender).
  Status planIPv4Batch(std::span<const std::span<const uint8_t>> packets, size_t maxPackets, size_t maxBytes,
                       ipv4BatchBuild& b) const;
  Status sealIPv4Batch(Aead& cipher, ipv4BatchBuild& b) const;
  Status sendSealed(const ipv4BatchBuild& b);
  friend class sessionSender;
  friend class sessionReceiver;
  // Takes a sequence number, seals buf (laid out as for sealInPlace) and sends it.
  Status sendBuilt(std::span<uint8_t> buf, uint32_t flow);
  Result<Frame> frameFrom(std::span<const uint8_t> plain);
  // Largest plaintext frame that one datagram may carry: a single-packet
  // frame holding a full tunnel-MTU packet (the server picks the tunnel MTU
  // so that one fits the path). 0 on stream transports: no limit.
  size_t datagramPlainLimit() const;
  Error notEstablished() const;
  int64_t nowUnixNs() const;
  // Stamps the receive time, and the pong time when the frame is a pong.
  void noteReceived(uint8_t type);

  Clock& clock_;
  std::atomic<uint64_t> rejectedDatagrams_{0};  // datagrams that failed authentication
};

// The flow hash that keeps one flow on one connection: FNV-1a over the
// addresses, protocol and ports of an IPv4 packet; 0 for anything else.
uint32_t uploadFlowHash(std::span<const uint8_t> packet);
// The hash of the first IPv4 packet of a plaintext frame (0x02 or 0x03);
// 0 for pings and anything malformed.
uint32_t uploadFlowOfPlain(std::span<const uint8_t> plain);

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
  HostResolver resolveHost = systemResolveHost;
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
