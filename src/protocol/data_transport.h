#pragma once
// The seam between a data session and the connection(s) it runs over.
//
// The Session owns sequence numbers, sealing and frame types; a transport
// only moves sealed packets. Each transport lives in its own file:
//   udp_transport     one connected UDP socket, batched receive, superframes
//   stream_transport  one byte stream with length-prefixed packets (a single
//                     TCP lane, the WebSocket, a QUIC stream)
// Several TCP lanes fit the same shape: send picks a lane from `flow` and
// takes that lane's own write lock; receive reads a fan-in queue fed by one
// reader per lane, and close must wake a receive waiting on that queue.
// QUIC datagrams reuse SuperframeReassembler for the receive side.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <span>

#include "base/error.h"
#include "base/netaddr.h"
#include "base/socket.h"

namespace q7 {

// One sealed packet on its way out. `flow` is the flow hash of the first
// IPv4 packet the frame carries (0 for pings and anything else): transports
// with several connections keep one flow on one connection with it.
struct SealedPacket {
  std::span<const uint8_t> bytes;
  uint32_t flow = 0;
};

// The receive state of one of several readers that take turns on a
// transport: what recv hands out through a context lives in the context's
// own storage until that context's next recv, whatever the other readers do
// meanwhile, and may be opened in place.
class RecvContext {
 public:
  virtual ~RecvContext() = default;
};

// Copies of packets a receive context keeps for its batch, one reused
// vector per packet: clear() at a new batch, keep() for each copy.
struct recvCopies {
  std::vector<std::vector<uint8_t>> packets;
  size_t used = 0;

  void clear() { used = 0; }
  std::span<uint8_t> keep(std::span<const uint8_t> p) {
    if (used == packets.size()) packets.emplace_back();
    std::vector<uint8_t>& v = packets[used++];
    v.assign(p.begin(), p.end());
    return v;
  }
};

class DataTransport {
 public:
  virtual ~DataTransport() = default;

  // Sends one sealed packet. Safe from several threads at once.
  virtual Status send(SealedPacket packet) = 0;
  // Sends several sealed packets in order, in as few system calls as the
  // transport can; stops at the first failure. Safe from several threads.
  virtual Status sendBatch(std::span<const SealedPacket> packets) {
    for (const SealedPacket& p : packets)
      if (Status st = send(p); !st) return st;
    return {};
  }

  // The next sealed packet, as a view valid until the next call. Called by
  // one reading thread at a time. Datagrams that cannot be part of a packet
  // (broken superframe fragments) are dropped and counted, not returned.
  virtual Result<std::span<const uint8_t>> recv() = 0;
  // The next sealed packet only when it can be had from what was already
  // received, without waiting or a system call; empty otherwise. Lets the
  // reader gather the frames of one receive batch into one device write.
  virtual Result<std::optional<std::span<const uint8_t>>> recvBuffered() {
    return std::optional<std::span<const uint8_t>>{};
  }

  // Whether the parallel data path pays on this transport. Sending: when
  // sealing on several threads is not lost behind one connection's single
  // writer (UDP, several TCP lanes). Receiving: when each reader gets a
  // receive context of its own that costs no copy (UDP). Elsewhere (the
  // WebSocket, QUIC, one lane's reads) the hand-offs cost more than the
  // spread saves, and that direction keeps one reader or one writer.
  virtual bool sendsInParallel() const { return false; }
  virtual bool receivesInParallel() const { return false; }

  // A receive context taking `share` of the transport's receive slots.
  // The default one copies each packet out of the transport's own buffer.
  // Readers with contexts still call recv one at a time.
  virtual std::unique_ptr<RecvContext> newRecvContext(int share);
  // recv and recvBuffered, the packets kept in the context. recv(ctx) starts
  // a new batch: what the context handed out before is then reused.
  virtual Result<std::span<uint8_t>> recv(RecvContext& ctx);
  virtual Result<std::optional<std::span<uint8_t>>> recvBuffered(RecvContext& ctx);
  // True when the context's last batch was as large as it could take: more
  // is likely waiting behind it.
  virtual bool recvFilled(const RecvContext& ctx) const;

  // True when receive merges several connections through a queue that
  // starts with the first recv; the ping answer while opening is then read
  // with recvFirstLane instead.
  virtual bool fanIn() const { return false; }
  virtual Result<std::span<const uint8_t>> recvFirstLane() { return recv(); }

  // Read and write deadline; the zero time point clears it.
  virtual void setDeadline(SteadyTime t) = 0;
  // Idempotent and safe from another thread: blocked senders and receivers
  // return with an error.
  virtual Status close() = 0;
  // The data peer's address, when the transport has one.
  virtual std::optional<IPAddr> remoteIP() const = 0;

  // True when every sealed packet travels as one datagram of its own, so a
  // bad one can be dropped without losing the framing of the rest.
  virtual bool datagram() const = 0;
  // True when send uses SealedPacket::flow (several connections); the
  // session skips the hash otherwise.
  virtual bool wantsFlow() const { return false; }
  // Datagrams dropped by the transport itself (broken superframe fragments).
  virtual uint64_t droppedDatagrams() const { return 0; }
};

}  // namespace q7
