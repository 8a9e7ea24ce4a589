#pragma once
// The fake address pool: direct domains are answered with addresses from a
// private range, and a flow to such an address is dialed by its domain.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"

namespace q7::flow {

uint32_t ip4ToUint(const IPv4& a);
IPv4 uintToAddr(uint32_t v);

class FakeIP {
 public:
  // Hands out an address for the normalized domain: the same one while its
  // entry lives; never fails (a full pool gives up its least recently used).
  IPv4 Allocate(std::string_view domain);
  // The domain of an allocated address (refreshes the entry); IPv4 values only.
  std::optional<std::string> Lookup(const std::optional<IPAddr>& addr);
  // In the pool's range, allocated or not. Takes no lock.
  bool Contains(const std::optional<IPAddr>& addr) const;
  bool Contains(uint32_t ip) const { return ip - base_ < size_; }

  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  std::chrono::nanoseconds ttl() const { return ttl_; }
  size_t allocated() const;
  // Keeps an address of the range from ever being handed out (one the
  // gateway itself uses); a domain that holds it now loses it.
  void Reserve(const IPv4& a);

 private:
  friend Result<std::shared_ptr<FakeIP>> NewFakeIP(std::string_view cidr, std::chrono::nanoseconds ttl, Clock* clock);
  FakeIP(uint32_t base, uint32_t size, std::chrono::nanoseconds ttl, Clock& clock)
      : base_(base), size_(size), ttl_(ttl), clock_(clock) {}

  struct fakeEntry {
    std::string domain;
    uint32_t ip = 0;
    WallTime lastSeen;
  };
  uint32_t claimSlotLocked(WallTime now);
  void evictLocked(uint32_t ip);

  const uint32_t base_;
  const uint32_t size_;
  const std::chrono::nanoseconds ttl_;
  Clock& clock_;
  mutable std::mutex mu_;
  uint32_t cursor_ = 0;
  std::vector<uint32_t> reserved_;  // a few at most
  std::unordered_map<std::string, std::shared_ptr<fakeEntry>> byDomain_;
  std::unordered_map<uint32_t, std::shared_ptr<fakeEntry>> byIP_;
};

// A pool over the prefix (host bits cleared); a zero or negative ttl means 30
// minutes. clock may be null (the system clock).
Result<std::shared_ptr<FakeIP>> NewFakeIP(std::string_view cidr, std::chrono::nanoseconds ttl, Clock* clock = nullptr);

}  // namespace q7::flow
