#pragma once
// UDP transport: one sealed packet per datagram on a connected socket. The
// receive side takes up to 16 datagrams per system call (recvmmsg, with a
// permanent fall-back to single reads where the kernel refuses batching) and
// reassembles superframes; the send side hands several datagrams to the
// kernel at once (sendmmsg).
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/udp_gso.h"
#include "protocol/data_transport.h"
#include "protocol/superframe.h"

namespace q7 {

// The recvmmsg and sendmmsg calls, replaceable so tests can play a kernel
// without them.
using RecvMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned int vlen, int flags, timespec* timeout);
using SendMmsgFn = int (*)(int fd, mmsghdr* msgs, unsigned int vlen, int flags);
using SendMsgFn = ssize_t (*)(int fd, const msghdr* msg, int flags);

// Batched UDP receive state: up to 16 reads per system call. With UDP_GRO
// one read may hold a run of datagrams the kernel coalesced (a peer's
// segmented send); they are handed out one by one.
struct udpRecvState {
  static constexpr int kSlots = 16;
  static constexpr size_t kBufSize = 65535;
  static constexpr socklen_t kNameSize = 112;

  // kSlots buffers of kBufSize bytes, back to back. Left uninitialised: a
  // page becomes resident only once a datagram reaches it, so path-MTU
  // datagrams keep about one page per slot in memory, not 64 KiB.
  std::unique_ptr<uint8_t[]> buffers;
  std::array<size_t, kSlots> lengths{};
  std::array<size_t, kSlots> segments{};  // coalesced segment size, 0: one datagram
  int count = 0;
  int next = 0;
  size_t nextOffset = 0;  // within slot `next`, when it holds a coalesced run
  std::array<iovec, kSlots> iovecs{};
  std::array<mmsghdr, kSlots> headers{};
  std::array<std::array<uint8_t, kNameSize>, kSlots> names{};
  std::array<groControl, kSlots> controls{};
  bool gro = false;  // the socket has UDP_GRO
  bool noBatch = false;  // batching was refused: single reads for good
  bool prepared = false;
  int slots = kSlots;  // datagram slots used per system call (a share of kSlots)
  RecvMmsgFn recvmmsgCall = ::recvmmsg;
};

// Resolves a host name to its addresses, in the resolver's order.
using HostResolver = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;
// The system resolver.
Result<std::vector<IPAddr>> systemResolveHost(const std::string& host);
// The address the data socket is connected to: the first IPv4 answer when
// there is one (the node then gets an IPv4 host route past the tunnel),
// otherwise the first answer. An IPv6 literal is used as given.
Result<IPAddr> pickUDPPeer(const std::string& host, const HostResolver& resolve);

class UDPTransport final : public DataTransport {
 public:
  UDPTransport(std::unique_ptr<Socket> sock, uint32_t sessionID, Clock& clock);
  ~UDPTransport() override;

  Status send(SealedPacket packet) override;
  Status sendBatch(std::span<const SealedPacket> packets) override;
  Result<std::span<const uint8_t>> recv() override;
  Result<std::optional<std::span<const uint8_t>>> recvBuffered() override;
  // Receive contexts of their own: recvmmsg straight into the context's
  // buffers (a share of the slots), so readers taking turns copy nothing.
  std::unique_ptr<RecvContext> newRecvContext(int share) override;
  Result<std::span<uint8_t>> recv(RecvContext& ctx) override;
  Result<std::optional<std::span<uint8_t>>> recvBuffered(RecvContext& ctx) override;
  bool recvFilled(const RecvContext& ctx) const override;
  bool sendsInParallel() const override { return true; }
  bool receivesInParallel() const override { return true; }
  void setDeadline(SteadyTime t) override { sock_->setDeadline(t); }
  Status close() override { return sock_->close(); }
  std::optional<IPAddr> remoteIP() const override { return sock_->remoteIP(); }
  bool datagram() const override { return true; }
  uint64_t droppedDatagrams() const override { return dropped_.load(std::memory_order_relaxed); }

  // One datagram: a view into a receive buffer, valid until the next call.
  Result<std::span<const uint8_t>> readUDPDatagram();
  Status refillUDPDatagrams();

  Socket& socket() { return *sock_; }
  udpRecvState udpRecv;                  // the reading thread's
  SuperframeReassembler superframes;     // the reading thread's
  // Set before the first send.
  SendMmsgFn sendmmsgCall = ::sendmmsg;
  SendMsgFn sendmsgCall = ::sendmsg;
  // Segmentation offload (UDP_SEGMENT) for a run of equal-size datagrams laid
  // out back to back; switched off for good when the kernel refuses it.
  std::atomic<bool> useGSO{true};

 private:
  Result<std::span<uint8_t>> readOneUDPDatagram(udpRecvState& st);
  Result<std::span<uint8_t>> readUDPDatagram(udpRecvState& st);
  Status refillUDPDatagrams(udpRecvState& st);
  // The next datagram of the current batch, if it has one left.
  std::optional<std::span<uint8_t>> takeBatched(udpRecvState& st);
  // What one datagram yields: a sealed packet, or nothing (a fragment of a
  // superframe still incomplete, or a broken fragment, which is counted).
  std::optional<std::span<const uint8_t>> packetFrom(std::span<const uint8_t> datagram);
  // One sendmsg with UDP_SEGMENT for a run gsoRunLength accepts, when it
  // lies back to back in memory: true when sent, false when the caller
  // should send it otherwise.
  Result<bool> sendSegmented(std::span<const SealedPacket> packets);
  // sendmmsg, in order.
  Status sendEach(std::span<const SealedPacket> packets);

  std::unique_ptr<Socket> sock_;
  std::atomic<uint64_t> dropped_{0};
  std::mutex sendMu_;  // guards the sendmmsg arrays below
  std::vector<mmsghdr> sendHeaders_;
  std::vector<iovec> sendIovecs_;
};

// Dials host:port over UDP (IPv4 preferred, see pickUDPPeer), with 4 MiB
// socket buffers (forced past the system ceiling where permitted) and
// path-MTU discovery off.
Result<std::unique_ptr<UDPTransport>> openUDPData(const std::string& host, int64_t port, uint32_t sessionID,
                                                  Clock& clock, const HostResolver& resolve = systemResolveHost);

// Sets SO_RCVBUFFORCE and SO_SNDBUFFORCE; silently does nothing without the
// network administration capability.
void forceSocketBuffers(int fd, int size);
// Path-MTU discovery off: the server may send datagrams larger than the
// path, which then arrive as IP fragments. Our own datagrams are kept within
// the tunnel's frame limit by the session.
void setUDPDontFragmentOff(int fd);

}  // namespace q7
