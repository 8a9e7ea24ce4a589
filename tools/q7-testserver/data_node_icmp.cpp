// The data node's built-in packet handler: answers ICMP echo requests, so a
// tunnel can be pinged through without a server TUN.
#include <mutex>

#include "base/bytes.h"
#include "base/inet_checksum.h"
#include "data_node.h"

namespace q7ts {
namespace {

class IcmpEchoHandler final : public PacketHandler {
 public:
  void onPackets(const ServerSession& session, PacketList packets, PacketSink& sink) override {
    std::vector<std::vector<uint8_t>> replies;
    for (auto p : packets) {
      auto r = icmpEchoReply(p);
      if (!r.empty()) replies.push_back(std::move(r));
    }
    if (replies.empty()) return;
    std::vector<std::span<const uint8_t>> views(replies.begin(), replies.end());
    sink.sendPackets(session.id, views);  // several requests: one batch frame
  }
};

}  // namespace

std::vector<uint8_t> icmpEchoReply(std::span<const uint8_t> req) {
  if (req.size() < 20 || (req[0] >> 4) != 4) return {};
  size_t ihl = size_t(req[0] & 0x0F) * 4;
  size_t total = q7::loadBE16(req.data() + 2);
  if (ihl < 20 || total < ihl + 8 || total > req.size()) return {};
  if (req[9] != 1) return {};                       // not ICMP
  if ((req[6] & 0x3F) != 0 || req[7] != 0) return {};  // a fragment: not reassembled here
  if (req[ihl] != 8 || req[ihl + 1] != 0) return {};  // not an echo request

  std::vector<uint8_t> out(req.begin(), req.begin() + total);
  uint8_t* ip = out.data();
  for (int i = 0; i < 4; ++i) std::swap(ip[12 + i], ip[16 + i]);
  ip[8] = 64;  // TTL
  q7::setIPv4HeaderChecksum(ip);
  uint8_t* icmp = ip + ihl;
  icmp[0] = 0;  // echo reply
  icmp[2] = icmp[3] = 0;
  uint16_t cs = uint16_t(~q7::checksumFold(q7::checksumAdd(0, icmp, total - ihl)));
  q7::storeBE16(icmp + 2, cs);
  return out;
}

std::shared_ptr<PacketHandler> icmpEchoHandler() {
  static std::shared_ptr<PacketHandler> h = std::make_shared<IcmpEchoHandler>();
  return h;
}

}  // namespace q7ts
