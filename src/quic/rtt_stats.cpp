#include "quic/rtt_stats.h"

namespace q7::quic {

void RTTStats::update(Duration latest, Duration ackDelay) {
  if (latest <= Duration::zero()) latest = Duration(1);
  latest_ = latest;
  if (!hasSample_) {
    hasSample_ = true;
    min_ = latest;
    smoothed_ = latest;
    var_ = latest / 2;
    return;
  }
  if (latest < min_) min_ = latest;
  // The peer's delay is subtracted only when that leaves at least the minimum.
  Duration adjusted = latest;
  if (latest >= min_ + ackDelay) adjusted = latest - ackDelay;
  Duration diff = smoothed_ > adjusted ? smoothed_ - adjusted : adjusted - smoothed_;
  var_ = (3 * var_ + diff) / 4;
  smoothed_ = (7 * smoothed_ + adjusted) / 8;
}

}  // namespace q7::quic
