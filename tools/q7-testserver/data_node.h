#pragma once
// The UDP data node of the reference service, and the seam through which the
// IPv4 packets clients send into their tunnels are handled.
#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "sessions.h"

namespace q7ts {

using PacketList = std::span<const std::span<const uint8_t>>;

// Replies sent in three steps, so that several threads can seal at once
// while the frames still leave in order. One thread uses a batch at a time;
// callers keep one order for prepare() (it sets aside the sessions'
// sequence numbers) and the same order for send().
class ReplyBatch {
 public:
  virtual ~ReplyBatch() = default;
  // Plans the frames of `packets` for a session and reserves what they
  // number. The packets must stay valid and unchanged until send().
  virtual void prepare(uint32_t sessionID, PacketList packets) = 0;
  // Seals what was prepared; runs in parallel with other batches.
  virtual void seal() = 0;
  // Sends what was sealed, in the order of prepare(), and empties the batch.
  virtual void send() = 0;
};

// Sends IPv4 packets back to a client session: one packet as a 0x82 frame,
// several as 0x83 batches. Safe from any thread; packets for a session that
// has not sent a datagram yet (no known address) are dropped.
class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual void sendPackets(uint32_t sessionID, PacketList packets) = 0;
  // A batch for one thread's replies through this sink. The default one
  // does all its work in send(), with sendPackets.
  virtual std::unique_ptr<ReplyBatch> newReplyBatch();
};

// Handles the packets of one client frame (one for 0x02, several for 0x03).
// Called on one of the data node's receive workers, one call at a time and
// in the order the datagrams came; the sink stays valid until the node
// stops, so a handler may keep it to answer later from other threads.
class PacketHandler {
 public:
  virtual ~PacketHandler() = default;
  virtual void onPackets(const ServerSession& session, PacketList packets, PacketSink& sink) = 0;
};

// Replaces the built-in handler (which answers ICMP echo requests itself),
// for example with one that forwards into a server TUN device. An empty
// pointer restores the built-in handler.
void setPacketHandler(std::shared_ptr<PacketHandler> handler);

// The installed handler, or the built-in one.
std::shared_ptr<PacketHandler> currentPacketHandler();

// The built-in handler: ICMP echo requests to any address are answered as
// that address; every other packet is dropped.
std::shared_ptr<PacketHandler> icmpEchoHandler();

// An ICMP echo reply for an IPv4 echo request (checksums recomputed), or an
// empty vector when the packet is not a well-formed echo request.
std::vector<uint8_t> icmpEchoReply(std::span<const uint8_t> request);

// Datagrams on the data port that are no UDP session's (QUIC packets): an
// installed handler sees each of them on a data node's receive worker (one
// call at a time), with the data socket to answer on, and after a receive
// batch that held any, once more with an empty datagram (the batch is over:
// time to answer).
// An empty function removes it.
using ForeignDatagramHandler =
    std::function<void(int fd, std::span<const uint8_t> datagram, const sockaddr_storage& from, socklen_t len)>;
void setForeignDatagramHandler(ForeignDatagramHandler handler);

}  // namespace q7ts
