// systemHostLookup through the C library's resolver (getaddrinfo and NSS).
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "base/resolve.h"

namespace q7 {

// Builds a stateless callable that asks getaddrinfo for IPv4 and IPv6 together and copies the
// answers into IPAddr values in the resolver's order. The return code picks the error: an unknown
// name, errno for a system failure, or the resolver's own text.
HostLookup systemHostLookup() {
  return [](const std::string& host) -> Result<std::vector<IPAddr>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc == EAI_NONAME || rc == EAI_NODATA) return fail(noSuchHost(host));
    if (rc == EAI_SYSTEM) return fail(sysError("lookup " + host, errno));
    if (rc != 0) return fail(Error("lookup " + host + ": " + gai_strerror(rc)));
    std::vector<IPAddr> out;
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      IPAddr a;
      if (ai->ai_family == AF_INET) {
        // sin_addr is already in network byte order, so the four bytes are copied as they stand.
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      } else if (ai->ai_family == AF_INET6) {
        a.is6 = true;
        std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    freeaddrinfo(res);
    return out;
  };
}

}  // namespace q7
