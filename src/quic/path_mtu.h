#pragma once
// Datagram packetization path-MTU discovery (RFC 8899 as applied to QUIC by
// RFC 9000 section 14.3): the connection starts at its initial packet size
// and probes larger sizes with packets of PING and PADDING. Only an
// acknowledged probe raises the size; a lost probe says nothing about
// congestion and only narrows the search. Full-size packets that keep getting
// lost while smaller ones get through mean a black hole: the size falls back
// to the base and the search starts again below the size that failed.
// Sans-IO: every call takes the time.
#include <cstddef>
#include <cstdint>
#include <optional>

#include "quic/time.h"

namespace q7::quic {

class PathMTU {
 public:
  // Every QUIC path carries this much (RFC 9000 section 14).
  static constexpr size_t kBase = 1200;
  // Probes of one size before it counts as too large.
  static constexpr unsigned kMaxProbes = 3;
  // The search stops once the bounds are this close.
  static constexpr size_t kGranularity = 16;
  // Lost packets above the base, with none of that size acknowledged in
  // between, that make a black hole.
  static constexpr unsigned kBlackHoleLosses = 5;
  // After the search ends (or a black hole), the whole range is tried again
  // this much later: the path may have changed.
  static constexpr Duration kRaiseInterval = std::chrono::minutes(10);

  explicit PathMTU(size_t initial = 1280) : current_(initial) {}

  // Starts searching above the current size up to limit (the smallest of
  // the peer's max_udp_payload_size and what the local interface carries).
  void start(size_t limit, Time now);
  bool searching() const { return state_ == State::Searching; }
  // The UDP payload size regular packets use.
  size_t current() const { return current_; }
  // The size of the probe to send now: none while one is outstanding, the
  // search is over or it has not started.
  std::optional<size_t> probeDue(Time now) const;
  // When probeDue will next report a probe on its own (the raise timer);
  // none while that depends on a probe's fate.
  std::optional<Time> nextEvent() const;

  void onProbeSent(uint64_t pn, size_t size);
  // Returns true when the current size grew.
  bool onProbeAcked(uint64_t pn, Time now);
  void onProbeLost(uint64_t pn, Time now);
  // Regular (non-probe) packets, for black-hole detection. onPacketLost
  // returns true when it concluded a black hole and lowered the size.
  void onPacketAcked(uint64_t pn, size_t size);
  bool onPacketLost(uint64_t pn, size_t size, Time now);
  // The local side can no longer send packets larger than limit (the kernel
  // refused one): the size and the search bound come down at once. Returns
  // true when the current size fell.
  bool lowerLimit(size_t limit, Time now);

 private:
  enum class State { Idle, Searching, Done };
  void next(Time now);

  State state_ = State::Idle;
  size_t current_;
  size_t limit_ = 0;     // the largest size the local side and the peer allow
  size_t cap_ = SIZE_MAX;  // what the local side carries (lowerLimit)
  size_t high_ = 0;      // the largest size not yet known to fail
  size_t candidate_ = 0;  // the size being probed
  unsigned attempts_ = 0;  // probes of candidate_ lost so far
  std::optional<uint64_t> outstanding_;  // packet number of the probe in flight
  Time raiseAt_{};
  // Black-hole detection.
  std::optional<uint64_t> lastLargeAcked_;
  unsigned largeLost_ = 0;
};

}  // namespace q7::quic
