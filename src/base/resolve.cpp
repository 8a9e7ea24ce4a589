/*
 * Turns a host name or IP literal into a filtered list of distinct addresses. A literal skips the
 * lookup; a name is looked up on the calling thread, or on a detached thread when a deadline is
 * set. Either way the result passes the same family filter, duplicate check and optional
 * IPv4-first ordering, and an empty list becomes an error.
 */
#include "base/resolve.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace q7 {
namespace {

// What a lookup thread and its caller share. The thread holds its own
// reference, so a caller that gave up leaves nothing dangling behind.
struct PendingLookup {
  std::mutex mu;
  std::condition_variable done;
  // Stays empty until the thread has answered, which also tells a real answer from a spurious
  // wakeup.
  std::optional<Result<std::vector<IPAddr>>> answer;
};

Result<std::vector<IPAddr>> lookupBefore(const HostLookup& lookup, const std::string& host, SteadyTime deadline) {
  auto pending = std::make_shared<PendingLookup>();
  try {
    std::thread([pending, lookup, host] {
      auto r = lookup(host);
      // The lookup itself ran unlocked; the mutex covers only the handover, so a caller can time
      // out meanwhile.
      std::lock_guard lk(pending->mu);
      pending->answer.emplace(std::move(r));
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error& e) {
    return fail(Error("lookup " + host + ": " + e.what()));
  }
  std::unique_lock lk(pending->mu);
  if (!pending->done.wait_until(lk, deadline, [&] { return pending->answer.has_value(); }))
    return fail(Error("lookup " + host + ": i/o timeout", ErrorKind::Timeout, ETIMEDOUT));
  return std::move(*pending->answer);
}

}  // namespace

Error noSuchHost(const std::string& host) { return Error("lookup " + host + ": no such host"); }

Result<std::vector<IPAddr>> resolveHost(const std::string& host, const ResolveOptions& opts) {
  std::vector<IPAddr> addrs;
  if (auto ip = parseIP(host)) {
    addrs.push_back(*ip);
  } else {
    const HostLookup lookup = opts.lookup ? opts.lookup : systemHostLookup();
    auto r = opts.deadline == SteadyTime{} ? lookup(host) : lookupBefore(lookup, host, opts.deadline);
    if (!r) return fail(r.error());
    addrs = std::move(*r);
  }
  std::vector<IPAddr> out;
  for (IPAddr a : addrs) {
    if (opts.family == AddrFamily::IPv4 && a.is6) {
      auto v4 = a.v4();  // an IPv4-mapped address counts as IPv4
      if (!v4) continue;
      a = IPAddr{};
      std::copy(v4->begin(), v4->end(), a.bytes.begin());
    }
    bool seen = std::any_of(out.begin(), out.end(), [&](const IPAddr& b) { return b.is6 == a.is6 && b.bytes == a.bytes; });
    if (!seen) out.push_back(a);
  }
  if (opts.preferIPv4)
    std::stable_partition(out.begin(), out.end(), [](const IPAddr& a) { return !a.is6; });
  // A literal can land here too: an IPv6 one under AddrFamily::IPv4 leaves nothing.
  if (out.empty()) return fail(noSuchHost(host));
  return out;
}

}  // namespace q7
