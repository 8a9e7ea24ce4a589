/*
 * Checks which netlink messages count as the network coming back, with hand-built messages in
 * place of a kernel socket. The helpers lay out a fixed header and its attributes in a padded body
 * and wrap it in a netlink header. The tests pass these bytes to netlinkSaysNetworkUp together
 * with a function that turns interface indexes into names.
 */
#include "panel/net_watch.h"

#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>
#include <vector>

namespace q7 {
namespace {

// Appends n raw bytes, then pads with zeros to the 4-byte netlink boundary. The padding is
// computed from the start of b, so b must begin at a header.
void put(std::vector<uint8_t>& b, const void* p, size_t n) {
  auto c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
  b.resize(NLMSG_ALIGN(b.size()));
}

// The length field counts header and payload but not the padding: "c0" with its terminator gives 4
// + 3 = 7, while 8 bytes are appended.
void attr(std::vector<uint8_t>& b, uint16_t type, const void* p, size_t n) {
  rtattr a{static_cast<unsigned short>(RTA_LENGTH(n)), type};
  put(b, &a, sizeof a);
  // Drops any padding added after the header, so the payload follows it directly.
  b.resize(b.size() - NLMSG_ALIGN(sizeof a) + sizeof a);
  put(b, p, n);
}

// One netlink message of the given type around a body.
std::vector<uint8_t> message(uint16_t type, const std::vector<uint8_t>& body) {
  nlmsghdr h{};
  // Covers header and body, since a reader uses it to find the next message in a batch.
  h.nlmsg_len = static_cast<uint32_t>(NLMSG_HDRLEN + body.size());
  h.nlmsg_type = type;
  std::vector<uint8_t> m;
  put(m, &h, sizeof h);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

std::vector<uint8_t> link(uint16_t type, const char* name, unsigned flags) {
  ifinfomsg ifi{};
  ifi.ifi_flags = flags;
  std::vector<uint8_t> b;
  put(b, &ifi, sizeof ifi);
  attr(b, IFLA_IFNAME, name, std::strlen(name) + 1);
  return message(type, b);
}

std::vector<uint8_t> route(uint16_t type, int family, int dstLen, int oif) {
  rtmsg rt{};
  rt.rtm_family = static_cast<unsigned char>(family);
  rt.rtm_dst_len = static_cast<unsigned char>(dstLen);
  rt.rtm_type = RTN_UNICAST;
  std::vector<uint8_t> b;
  put(b, &rt, sizeof rt);
  // An index of 0 leaves the attribute out entirely, which makes a route without a device.
  if (oif) attr(b, RTA_OIF, &oif, sizeof oif);
  return message(type, b);
}

TEST(NetWatch, OnlyTheNetworkComingBackCounts) {
  // Index 7 is the tunnel and 2 the WAN. Route messages carry only an index, so their device has
  // to be looked up, while link messages bring their own name.
  auto nameOf = [](int index) { return index == 7 ? std::string("q7") : index == 2 ? std::string("c0") : std::string(); };
  const unsigned upRunning = IFF_UP | IFF_RUNNING;
  // A link needs both flags, since IFF_UP alone only says that it is enabled. A route must be a
  // new IPv4 default, with prefix length 0, that does not lead into the tunnel.
  struct Case {
    const char* what;
    std::vector<uint8_t> msg;
    bool up;
  } cases[] = {
      {"WAN link up and running", link(RTM_NEWLINK, "c0", upRunning), true},
      {"WAN link up, no carrier yet", link(RTM_NEWLINK, "c0", IFF_UP), false},
      {"WAN link down", link(RTM_NEWLINK, "c0", 0), false},
      {"the tunnel's own interface", link(RTM_NEWLINK, "q7", upRunning), false},
      {"loopback", link(RTM_NEWLINK, "lo", upRunning | IFF_LOOPBACK), false},
      {"link removed", link(RTM_DELLINK, "c0", upRunning), false},
      {"default route on the WAN", route(RTM_NEWROUTE, AF_INET, 0, 2), true},
      {"default route without a device", route(RTM_NEWROUTE, AF_INET, 0, 0), true},
      {"default route into the tunnel", route(RTM_NEWROUTE, AF_INET, 0, 7), false},
      {"host route", route(RTM_NEWROUTE, AF_INET, 32, 2), false},
      {"default route removed", route(RTM_DELROUTE, AF_INET, 0, 2), false},
      {"IPv6 default route", route(RTM_NEWROUTE, AF_INET6, 0, 2), false},
  };
  for (const auto& c : cases) EXPECT_EQ(netlinkSaysNetworkUp(c.msg, nameOf), c.up) << c.what;

  // Several messages in one read: any one of them counts.
  auto batch = link(RTM_NEWLINK, "q7", upRunning);
  // The tunnel link in front does not count by itself, so the walk has to reach this second
  // message.
  auto more = route(RTM_NEWROUTE, AF_INET, 0, 2);
  batch.insert(batch.end(), more.begin(), more.end());
  EXPECT_TRUE(netlinkSaysNetworkUp(batch, nameOf));

  // Cut or lying lengths end the walk without reading past the buffer.
  auto cut = link(RTM_NEWLINK, "c0", upRunning);
  // The header still claims the full length, 8 bytes more than the span holds.
  EXPECT_FALSE(netlinkSaysNetworkUp(std::span(cut).first(cut.size() - 8), nameOf));
  auto lying = link(RTM_NEWLINK, "c0", upRunning);
  // Hits the first byte of the attribute's length; on a little-endian machine 7 becomes 255.
  lying[NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(ifinfomsg))] = 0xff;  // attribute longer than the message
  EXPECT_FALSE(netlinkSaysNetworkUp(lying, nameOf));
  EXPECT_FALSE(netlinkSaysNetworkUp({}, nameOf));
}

}  // namespace
}  // namespace q7
