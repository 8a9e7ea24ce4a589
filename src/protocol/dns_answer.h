#pragma once
// Reading DNS answers out of IPv4 packets that come back through the tunnel,
// so that the addresses of direct names can be routed through the WAN.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q7 {

struct DNSARecords {
  std::vector<std::string> names;  // question names, then owner names of the A records
  std::vector<std::string> addrs;  // A record addresses as dotted quads, in answer order
};

// Names and IPv4 addresses of one DNS response carried over UDP or TCP port 53
// (a TCP segment must start with the message's 2-byte length). Anything else,
// queries included, gives two empty lists; a damaged answer section keeps the
// records read before the damage.
DNSARecords dnsAnswerARecords(const uint8_t* pkt, size_t len);

struct DNSName {
  std::string name;
  size_t next = 0;  // position after the name
  bool ok = false;
};

// Reads a possibly compressed name at `pos`; compression pointers are relative
// to the message at `msg`. Follows at most seven pointers in a chain. On
// failure: empty name, next == pos, ok == false.
DNSName dnsReadName(const uint8_t* pkt, size_t len, size_t msg, size_t pos, int depth = 0);

struct DNSQuestion {
  std::string name;  // labels joined by ".", A-Z lower-cased, other bytes as sent
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t end = 0;  // offset just past QCLASS
  bool ok = false;
};

// The one question of a DNS query message (not a packet: the UDP payload).
// Fails for answers, QDCOUNT other than 1, compressed or over-long labels and
// anything cut short.
DNSQuestion parseSingleQuestion(const uint8_t* msg, size_t len);

}  // namespace q7
