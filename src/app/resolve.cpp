#include "app/resolve.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "base/gotext.h"

namespace q7 {

std::vector<IPv4> resolveIPv4(const std::string& hostIn) {
  std::string host = trimmed(hostIn);
  if (host.empty()) return {};
  if (auto ip = parseIP(host)) {
    if (auto v4 = ip->v4()) return {*v4};
    return {};
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<IPv4> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET) continue;
    IPv4 a;
    std::memcpy(a.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
    bool seen = false;
    for (const auto& b : out) seen = seen || b == a;
    if (!seen) out.push_back(a);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace q7
