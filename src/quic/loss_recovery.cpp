/*
 * Tracks sent packets per number space until they are acknowledged, declared lost or discarded.
 * onPacketSent stores them, onAckReceived takes out the acknowledged ones, feeds the RTT estimate
 * and then runs detectLost, which also sets the space's next loss time. The caller arms a timer
 * from timerDeadline and calls onTimeout when it fires. Byte and packet counters are kept
 * alongside the queues and have to change together with them.
 */
#include "quic/loss_recovery.h"

#include <algorithm>

namespace q7::quic {

// Packets must be added in ascending number order, as the ACK walk depends on it. Those not in
// flight are not stored, so they never show up in acked or lost.
void LossRecovery::onPacketSent(PNSpace space, SentPacket p) {
  Space& s = spaces_[size_t(space)];
  if (p.inFlight) {
    bytesInFlight_ += p.bytes;
    s.bytesInFlight += p.bytes;
    if (p.ackEliciting) {
      s.lastAckElicitingSent = p.sentTime;
      ++s.ackElicitingInFlight;
    }
    s.sent.push_back(std::move(p));
  }
}

// Adjusts the counters only; the caller takes the packet out of the queue. The clamps keep the
// unsigned totals from wrapping.
void LossRecovery::removeFromFlight(Space& s, const SentPacket& p) {
  if (!p.inFlight) return;
  bytesInFlight_ -= std::min<uint64_t>(bytesInFlight_, p.bytes);
  s.bytesInFlight -= std::min<uint64_t>(s.bytesInFlight, p.bytes);
  if (p.ackEliciting && s.ackElicitingInFlight) --s.ackElicitingInFlight;
}

bool LossRecovery::onAckReceived(PNSpace space, std::span<const AckRange> ranges, Duration ackDelay, Time now,
                                 std::vector<SentPacket>& acked, std::vector<SentPacket>& lost) {
  acked.clear();
  lost.clear();
  Space& s = spaces_[size_t(space)];
  if (ranges.empty()) return true;
  uint64_t largest = ranges.front().largest;
  // An older ACK arriving late must not move this back.
  s.largestAcked = std::max<int64_t>(s.largestAcked, int64_t(largest));

  // Walk the in-flight packets (ascending) against the ranges (descending,
  // so walked from the back), compacting the survivors in place.
  bool largestNewlyAcked = false, anyEliciting = false;
  Time largestSent{};
  size_t ri = ranges.size();
  size_t keep = 0;
  // With ranges 8 to 10 and 3 to 5 and packets 4, 6 and 9 in flight, 4 matches the lower range, 6
  // advances ri to the upper one but lies below it and stays, and 9 is acknowledged.
  for (size_t i = 0; i < s.sent.size(); ++i) {
    SentPacket& p = s.sent[i];
    while (ri > 0 && ranges[ri - 1].largest < p.pn) --ri;
    bool isAcked = ri > 0 && p.pn >= ranges[ri - 1].smallest;
    if (!isAcked) {
      if (keep != i) s.sent[keep] = std::move(p);
      ++keep;
      continue;
    }
    if (p.pn == largest) {
      largestNewlyAcked = true;
      largestSent = p.sentTime;
    }
    anyEliciting |= p.ackEliciting;
    removeFromFlight(s, p);
    acked.push_back(std::move(p));
  }
  s.sent.resize(keep);
  // A repeated ACK stops here, giving no RTT sample and leaving the backoff as it is.
  if (acked.empty()) return true;

  // Only a newly acknowledged largest packet gives a sample, and only if something acknowledged
  // called for an ACK; otherwise the peer may have waited arbitrarily long.
  if (largestNewlyAcked && anyEliciting) {
    Duration latest = now - largestSent;
    if (space != PNSpace::Application) ackDelay = Duration::zero();
    if (confirmed_) ackDelay = std::min(ackDelay, maxAckDelay_);
    rtt_.update(latest, ackDelay);
  }
  // Runs after the RTT update so that the time threshold uses the new sample.
  detectLost(s, now, lost);
  // Backoff resets once the peer proves it is receiving (RFC 9002 6.2.1);
  // a client keeps it during the Initial exchange.
  if (space != PNSpace::Initial || hasHandshakeKeys_) ptoCount_ = 0;
  return true;
}

void LossRecovery::detectLost(Space& s, Time now, std::vector<SentPacket>& lost) {
  s.lossTime.reset();
  if (s.largestAcked < 0) return;
  Duration lossDelay = std::max(rtt_.LatestRTT(), rtt_.SmoothedRTT());
  // With a latest RTT of 80 ms and a smoothed one of 100 ms the delay is 112.5 ms.
  lossDelay = std::max(lossDelay * 9 / 8, kGranularity);
  Time lostSendTime = now - lossDelay;
  size_t keep = 0;
  for (size_t i = 0; i < s.sent.size(); ++i) {
    SentPacket& p = s.sent[i];
    // Nothing above the largest acknowledged number can be lost yet. When that is 10, packet 7 is
    // lost at once by count, while 8 and 9 wait for the time threshold.
    bool lostNow = int64_t(p.pn) <= s.largestAcked &&
                   (p.sentTime <= lostSendTime || uint64_t(s.largestAcked) >= p.pn + kPacketThreshold);
    if (lostNow) {
      removeFromFlight(s, p);
      lost.push_back(std::move(p));
      continue;
    }
    if (int64_t(p.pn) <= s.largestAcked) {
      // This packet will count as lost at t unless acknowledged first; the space keeps the
      // earliest such time.
      Time t = p.sentTime + lossDelay;
      if (!s.lossTime || t < *s.lossTime) s.lossTime = t;
    }
    if (keep != i) s.sent[keep] = std::move(p);
    ++keep;
  }
  s.sent.resize(keep);
}

Duration LossRecovery::ptoBase() const {
  return rtt_.SmoothedRTT() + std::max(4 * rtt_.rttVar(), Duration(kGranularity));
}

std::optional<std::pair<Time, PNSpace>> LossRecovery::ptoDeadline() const {
  // With a base of 140 ms and two probes already sent this is 560 ms. Capping the exponent at 20
  // bounds the shift.
  Duration duration = ptoBase() * (1ll << std::min(ptoCount_, 20u));
  bool anyInFlight = false;
  for (const auto& s : spaces_) anyInFlight |= s.ackElicitingInFlight > 0;
  if (!anyInFlight) {
    if (confirmed_) return std::nullopt;
    return std::make_pair(lastActivity_ + duration, hasHandshakeKeys_ ? PNSpace::Handshake : PNSpace::Initial);
  }
  std::optional<std::pair<Time, PNSpace>> best;
  for (size_t i = 0; i < kPNSpaces; ++i) {
    const Space& s = spaces_[i];
    if (!s.ackElicitingInFlight || !s.lastAckElicitingSent) continue;
    Duration d = duration;
    if (PNSpace(i) == PNSpace::Application) {
      if (!confirmed_) break;
      // The peer may hold back its ACK by this much in the application space, so the allowance is
      // backed off as well.
      d += maxAckDelay_ * (1ll << std::min(ptoCount_, 20u));
    }
    Time t = *s.lastAckElicitingSent + d;
    if (!best || t < best->first) best = std::make_pair(t, PNSpace(i));
  }
  return best;
}

std::optional<Time> LossRecovery::timerDeadline(Time) const {
  std::optional<Time> earliest;
  for (const auto& s : spaces_)
    if (s.lossTime && (!earliest || *s.lossTime < *earliest)) earliest = s.lossTime;
  // A pending loss time takes precedence over the probe timeout, even if the latter is earlier;
  // onTimeout uses the same order.
  if (earliest) return earliest;
  auto pto = ptoDeadline();
  if (pto) return pto->first;
  return std::nullopt;
}

LossRecovery::Timeout LossRecovery::onTimeout(Time now, std::vector<SentPacket>& lost, PNSpace& probeSpace) {
  lost.clear();
  // The earliest loss time first.
  Space* earliest = nullptr;
  for (auto& s : spaces_)
    if (s.lossTime && (!earliest || *s.lossTime < *earliest->lossTime)) earliest = &s;
  if (earliest) {
    // The timer fired early, so nothing changes and the caller can arm it again.
    if (*earliest->lossTime > now) return Timeout::None;
    probeSpace = PNSpace(earliest - spaces_.data());
    detectLost(*earliest, now, lost);
    return Timeout::Lost;
  }
  auto pto = ptoDeadline();
  if (!pto || pto->first > now) return Timeout::None;
  probeSpace = pto->second;
  // Raising the count doubles the next probe interval. No packet is declared lost here.
  ++ptoCount_;
  return Timeout::Probe;
}

void LossRecovery::discardSpace(PNSpace space) {
  Space& s = spaces_[size_t(space)];
  // The shared byte total has to be reduced before the space is reset, because the reset wipes the
  // packets it is computed from.
  for (const auto& p : s.sent) removeFromFlight(s, p);
  s = Space{};
  ptoCount_ = 0;
}

}  // namespace q7::quic
