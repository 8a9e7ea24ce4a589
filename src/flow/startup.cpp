#include "flow/startup.h"

#include <cstdlib>

#include <fmt/format.h>

#include <fstream>
#include <sstream>

#include "base/gotext.h"
#include "flow/fakeip.h"
#include "routing/prewarm.h"
#include "settings/settings.h"

namespace q7::flow {
namespace {

bool isIP(std::string_view s) { return parseIP(s).has_value(); }

}  // namespace

// The buffer sits behind a shared pointer, so copies of the returned callable write through the
// same memory; that is why calls must not overlap. The device is captured by reference and has to
// outlive every copy.
PacketWriter NewTUNPacketWriter(TunDevice& dev) {
  auto buf = std::make_shared<std::vector<uint8_t>>();
  return [&dev, buf](std::span<const uint8_t> pkt) -> Status {
    // Replacing the vector before reserving frees the old block first, so growth neither copies
    // stale bytes nor holds both blocks at once.
    if (buf->capacity() < pkt.size() + kTunHeadroom) {
      *buf = std::vector<uint8_t>();
      buf->reserve(pkt.size() + kTunHeadroom);
    }
    // The packet starts at offset kTunHeadroom. The bytes in front are not cleared between calls
    // and may hold leftovers of an earlier write.
    buf->resize(pkt.size() + kTunHeadroom);
    std::copy(pkt.begin(), pkt.end(), buf->begin() + kTunHeadroom);
    std::span<uint8_t> one(buf->data(), buf->size());
    // The device takes a list of buffers, so the single packet is presented as a list of one.
    std::span<std::span<uint8_t>> bufs(&one, 1);
    auto r = dev.Write(bufs, kTunHeadroom);
    if (!r) return fail(r.error());
    return {};
  };
}

// Works like the single writer but keeps one buffer per batch position. Both vectors live in
// shared state, so their memory is reused from call to call.
PacketBatchWriter NewTUNPacketBatchWriter(TunDevice& dev) {
  struct state {
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<std::span<uint8_t>> spans;
  };
  auto st = std::make_shared<state>();
  return [&dev, st](std::span<const std::vector<uint8_t>> pkts) -> Status {
    if (pkts.empty()) return {};
    // The buffer list grows but never shrinks: after a batch of 8, a batch of 3 still finds 8
    // buffers and uses the first 3. The span list is rebuilt each time, so the device sees exactly
    // this batch.
    if (st->bufs.size() < pkts.size()) st->bufs.resize(pkts.size());
    st->spans.clear();
    for (size_t i = 0; i < pkts.size(); ++i) {
      auto& b = st->bufs[i];
      b.resize(kTunHeadroom + pkts[i].size());
      std::copy(pkts[i].begin(), pkts[i].end(), b.begin() + kTunHeadroom);
      // The span is taken after the resize, since resizing may move the buffer's data.
      st->spans.emplace_back(b.data(), b.size());
    }
    auto r = dev.Write(st->spans, kTunHeadroom);
    if (!r) return fail(r.error());
    return {};
  };
}

PacketSlotWriter NewTUNPacketSlotWriter(TunDevice& dev) {
  return [&dev](std::span<std::span<uint8_t>> slots, size_t offset) -> Status {
    if (slots.empty()) return {};
    if (auto r = dev.Write(slots, offset); !r) return fail(r.error());
    return {};
  };
}

// Entries are copied as written and duplicates are kept.
std::vector<std::string> flowDirectList(const RoutingPolicy& p) {
  std::vector<std::string> out = p.DirectDomains;
  for (const auto& r : p.Rules)
    if (isDirectRule(r)) out.insert(out.end(), r.domain.begin(), r.domain.end());
  return out;
}

std::shared_ptr<FlowRouter> startFlowRouter(Netcfg& net, TunDevice& dev, const RoutingPolicy& policy, uint32_t mtu,
                                            const EventFunc& log, const FlowStartOptions& opts) {
  auto direct = flowDirectList(policy);
  if (direct.empty()) return nullptr;
  auto wan = net.WANDevice();
  if (!wan || trimSpace(*wan).empty()) {
    emit(log, fmt::format("flow-router: WAN-интерфейс не определён ({}) — остаёмся на старом прямом пути",
                          wan ? "<nil>" : wan.error().message()));
    return nullptr;
  }
  auto outbound = NewDirectOutbound(trimmed(*wan));
  const std::string probeHost(settings().probeHost);
  Status probed = opts.probe ? opts.probe(*outbound, probeHost, 443) : outbound->Probe(probeHost, 443);
  if (!probed) {
    emit(log, fmt::format("flow-router: проба прямого выхода через {} не прошла ({}) — остаёмся на старом прямом пути",
                          *wan, probed.error().message()));
    return nullptr;
  }
  // TCP flows end in the kernel's stack on the TUN's own address.
  // Q7_FLOW_USERSPACE_TCP=1 keeps them on the user-space stack instead, so
  // the bench can set both cores side by side.
  std::optional<IPv4> local;
  if (auto ip = parseIP(net.address()); ip && ip->v4()) local = *ip->v4();
  if (const char* v = std::getenv("Q7_FLOW_USERSPACE_TCP"); v && std::string_view(v) == "1") local.reset();
  auto router = NewFlowRouter(direct, policy.ProxyDomains, outbound, NewTUNPacketWriter(dev), mtu, log, nullptr,
                              NewTUNPacketBatchWriter(dev), local, NewTUNPacketSlotWriter(dev));
  if (!router) {
    emit(log, fmt::format("flow-router: не запустился ({}) — остаёмся на старом прямом пути", router.error().message()));
    return nullptr;
  }
  std::shared_ptr<FlowRouter> r = std::move(*router);
  if (auto st = net.RouteIntoTun(kFakeIPCIDR); !st) {
    emit(log, fmt::format("flow-router: не удалось направить {} в туннель ({}) — остаёмся на старом прямом пути",
                          kFakeIPCIDR, st.error().message()));
    (void)r->Close();
    return nullptr;
  }
  r->Start();
  emit(log, fmt::format("flow-router: включён — {} доменных правил, прямой выход через {}, FakeIP {} (маршрутизация по "
                        "ДОМЕНУ, IP больше не пиннятся); self-test перехвата DNS — в ближайшие ~30с",
                        direct.size(), *wan, kFakeIPCIDR));
  return r;
}

std::vector<std::string> selfTestDNSServers(const std::string& resolvConf) {
  std::vector<std::string> out = {"127.0.0.1:53"};
  std::ifstream f(resolvConf, std::ios::binary);
  if (!f) return out;
  std::stringstream ss;
  ss << f.rdbuf();
  std::string text = ss.str();
  std::string_view rest = text;
  // The limit counts the loopback entry, so at most three servers come from the file.
  while (!rest.empty() && out.size() < 4) {
    size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.size() < 10 || !line.starts_with("nameserver")) continue;
    auto fs = fields(line);
    if (fs.size() < 2) continue;
    auto ip = parseIP(fs[1]);
    if (!ip || !ip->v4()) continue;
    std::string s = ipv4String(*ip->v4()) + ":53";
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  }
  return out;
}

// Prefers a concrete host from the list. Otherwise it invents a subdomain of the first usable
// suffix rule: "*.example.org" and "domain:example.org" both give "q7-selftest.example.org", and a
// bare "ru" gives "q7-selftest.ru". Returns an empty string when nothing fits.
std::string selfTestDomain(const std::vector<std::string>& entries) {
  auto hosts = concreteDirectHosts(entries);
  if (!hosts.empty()) return hosts.front();
  for (const auto& raw : entries) {
    std::string e = toLowerASCII(trimSpace(raw));
    if (!e.empty() && e.back() == '.') e.pop_back();
    std::string_view v = e;
    if (v.starts_with(".")) {
      v.remove_prefix(1);
    } else if (v.starts_with("*.")) {
      v.remove_prefix(2);
    } else if (v.starts_with("domain:") || v.starts_with("suffix:")) {
      v.remove_prefix(7);
    } else if (v.find('.') != std::string_view::npos || v.find_first_of(":*/") != std::string_view::npos || isIP(v)) {
      // An unprefixed entry containing a dot is passed over here, as are addresses and entries
      // with other prefixes, wildcards or slashes.
      continue;
    }
    // Checked again because stripping a prefix can leave nothing, an address or another pattern.
    if (!v.empty() && v.find_first_of(":*/") == std::string_view::npos && !isIP(v)) return "q7-selftest." + std::string(v);
  }
  return "";
}

bool flowSelfTest(std::stop_token ctx, FlowRouter& router, const std::vector<std::string>& entries,
                  const EventFunc& log, const SelfTestOptions& opts) {
  std::string name = selfTestDomain(entries);
  if (name.empty()) {
    emit(log, "flow-router: self-test пропущен — в политике нет доменного правила для пробы");
    return true;
  }
  auto servers = opts.servers ? *opts.servers : selfTestDNSServers();
  Clock& clock = opts.clock ? *opts.clock : systemClock();
  auto lookup = opts.lookup;
  if (!lookup) {
    // The default lookup accepts only an IPv4 server address; anything else becomes an error that
    // counts as a failed lookup.
    lookup = [](const std::string& host, const std::string& server, std::stop_token st) -> Result<std::vector<IPv4>> {
      auto hp = splitHostPort(server);
      if (!hp) return fail(hp.error());
      auto ip = parseIP(hp->host);
      if (!ip || !ip->v4()) return fail("lookup " + host + ": bad server " + server);
      return lookupIPv4At(host, *ip->v4(), static_cast<uint16_t>(std::stoi(hp->port)),
                          std::chrono::duration_cast<std::chrono::milliseconds>(kSelfTestLookup), st);
    };
  }
  for (int attempt = 1; attempt <= kSelfTestAttempts; ++attempt) {
    // The wait precedes each attempt, the first included, so five attempts take at least 25
    // seconds of waiting. A stop during the wait returns true, so that shutting down is not
    // reported as a failed test.
    if (!clock.sleepFor(kSelfTestWait, ctx)) return true;
    bool realAnswer = false;
    std::optional<Error> lastErr;
    for (const auto& server : servers) {
      auto addrs = lookup(name, server, ctx);
      if (!addrs) {
        lastErr = addrs.error();
        continue;
      }
      for (const auto& a : *addrs) {
        if (ipv4InPrefix(a, IPv4{198, 18, 0, 0}, 15)) {
          emit(log, fmt::format("flow-router: self-test OK — {} → {} (перехват DNS подтверждён через {})", name,
                                ipv4String(a), server));
          return true;
        }
      }
      realAnswer = true;
    }
    // Queries the router has already consumed prove the interception as well, even if the test's
    // own lookups did not show it.
    if (uint64_t n = router.ConsumedDNSQueries(); n > 0) {
      emit(log, fmt::format("flow-router: self-test OK — движок уже перехватил {} DNS-запрос(ов) из живого трафика", n));
      return true;
    }
    // An answer without a fake address is logged in preference to a lookup error, so an error
    // appears only if no server answered.
    if (realAnswer) {
      emit(log, fmt::format("flow-router: self-test попытка {}/{}: {} ответил реальным адресом, не FakeIP", attempt,
                            kSelfTestAttempts, name));
    } else if (lastErr) {
      emit(log, fmt::format("flow-router: self-test попытка {}/{}: {}", attempt, kSelfTestAttempts, lastErr->message()));
    }
  }
  return false;
}

}  // namespace q7::flow
