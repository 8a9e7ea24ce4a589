/*
 * Explains a failed connection by looking at where the host points. The check takes an IP literal
 * as it stands or asks a HostResolver for the name's addresses, and matches their IPv4 form
 * against a short range table. The explain functions put a finding in front of the original error,
 * or return that error untouched when there is none.
 */
#include "protocol/address_diagnostics.h"

#include "base/gotext.h"
#include "base/resolve.h"
#include "protocol/control.h"

namespace q7 {
namespace {

struct SuspiciousRange {
  IPv4 net;
  int bits;
  const char* reason;
};

const SuspiciousRange kRanges[] = {
    {{198, 18, 0, 0}, 15, "поддельный адрес другого VPN с перехватом DNS (fakedns)"},
    {{169, 254, 0, 0}, 16, "link-local: имя не разрешилось, адрес назначен машиной самой себе"},
    {{0, 0, 0, 0}, 32, "пустой адрес"},
};

}  // namespace

HostResolver systemHostResolver() {
  return [](const std::string& host) -> std::optional<std::vector<std::string>> {
    auto addrs = resolveHost(host);
    if (!addrs) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(a.str());
    return out;
  };
}

std::string hijackedAddrReason(const std::optional<IPAddr>& addr) {
  if (!addr) return "";
  auto v4 = addr->v4();
  if (!v4) return "";
  for (const auto& r : kRanges)
    if (ipv4InPrefix(*v4, r.net, r.bits)) return r.reason;
  return "";
}

std::optional<Error> checkNodeAddressWith(const std::string& rawHost, const HostResolver& resolve) {
  std::string host = trimmed(rawHost);
  if (host.empty()) return std::nullopt;
  if (auto ip = parseIP(host)) {
    std::string reason = hijackedAddrReason(ip);
    if (reason.empty()) return std::nullopt;
    return Error("адрес ноды " + host + " — " + reason +
                 ". Исключите хосты q7 из перехвата DNS и маршрутов другого VPN");
  }
  auto addrs = resolve(host);
  if (!addrs || addrs->empty()) return std::nullopt;
  std::string firstReason;
  // Every address has to be suspicious before an error is built. One that is ordinary, unparsable
  // or without an IPv4 form ends the check with no diagnosis.
  for (const auto& a : *addrs) {
    auto ip = parseIP(a);
    if (!ip) return std::nullopt;
    std::string reason = hijackedAddrReason(ip);
    if (reason.empty()) return std::nullopt;  // one ordinary address: nothing to diagnose
    if (firstReason.empty()) firstReason = reason;
  }
  return Error("имя ноды " + host + " разрешилось в " + joinStrings(*addrs, ", ") + " — " + firstReason +
               ". Исключите хосты q7 из перехвата DNS и маршрутов другого VPN (в xray/sing-box — из "
               "fakedns и правил маршрутизации)");
}

std::optional<Error> checkNodeAddress(const std::string& host) {
  return checkNodeAddressWith(host, systemHostResolver());
}

Error explainNodeAddressWith(const std::string& host, const Error& err, const HostResolver& resolve) {
  auto diag = checkNodeAddressWith(host, resolve);
  if (!diag) return err;
  // Wraps the diagnosis, so the original error survives as text in the message and not as the
  // wrapped cause.
  return Error::wrapping(diag->message() + " (исходная ошибка: " + err.message() + ")", *diag);
}

Error explainNodeAddress(const std::string& host, const Error& err) {
  return explainNodeAddressWith(host, err, systemHostResolver());
}

}  // namespace q7
