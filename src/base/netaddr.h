#pragma once
// IP address and prefix helpers (IPv4 focus; IPv6 parsed for rejection and
// for the IPv4-mapped form).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace q7 {

using IPv4 = std::array<uint8_t, 4>;

struct IPAddr {
  bool is6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4 bytes when !is6
  // The IPv4 form: an IPv4 address, or an IPv4-mapped IPv6 address.
  std::optional<IPv4> v4() const;
  std::string str() const;
};

// Parses a literal IPv4 (dotted quad) or IPv6 (with an optional %zone) address.
std::optional<IPAddr> parseIP(std::string_view s);
// Parses "addr/bits".
struct IPPrefix {
  IPAddr addr;
  int bits = 0;
};
std::optional<IPPrefix> parsePrefix(std::string_view s);

std::string ipv4String(const IPv4& a);
std::string ipv4String(const uint8_t* p);
bool ipv4InPrefix(const IPv4& a, const IPv4& net, int bits);

// Go's net.SplitHostPort: "host:port", "[host]:port" (brackets removed).
// Errors read "address <text>: missing port in address" and the like.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view hostport);

}  // namespace q7
