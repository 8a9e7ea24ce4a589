/*
 * Turns the tunnel's status file and the kernel's interface counters into values the panel can
 * show, with missing or malformed input treated as absence rather than as an error. A record is
 * read whole or not at all, and markStatusEnded reads it first so that it writes only over one
 * that still claims a live tunnel. Rates come from comparing a reading with the one the meter kept
 * from its previous call, under its mutex, so they depend on how often snapshot is called.
 */
#include "panel/tunnel_state.h"

#include <charconv>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/file_util.h"
#include "base/gotext.h"

namespace q7 {

statusDoc readStatusDoc(const std::string& path) {
  statusDoc none;
  none.state = "disconnected";
  auto data = readFile(path);
  if (!data) return none;
  try {
    auto j = nlohmann::json::parse(*data);
    if (!j.is_object()) return none;
    statusDoc d;
    auto take = [&](const char* key, auto& out) {
      // A null counts as a missing key. A value of the wrong type throws, and the handler below
      // then drops the whole record, including fields already taken.
      if (auto it = j.find(key); it != j.end() && !it->is_null()) it->get_to(out);
    };
    take("state", d.state);
    take("node", d.node);
    take("transport", d.transport);
    take("since", d.since);
    take("last_error", d.lastError);
    take("version", d.version);
    take("ru_direct", d.ruDirect);
    take("tun_write_refused", d.tunWriteRefused);
    return d;
  } catch (const std::exception&) {
    return none;
  }
}

void markStatusEnded(const std::string& path, const std::string& why, Clock& clock) {
  statusDoc d = readStatusDoc(path);
  if (d.state != "connecting" && d.state != "connected") return;
  const std::filesystem::path p(path);
  // The writer is given only the directory, so a record read under another file name could not be
  // rewritten in place.
  if (p.filename() != kStatusFileName) return;
  statusWriter w(p.parent_path().string(), clock);
  w.setRuDirect(d.ruDirect);
  w.disconnected(d.node, d.transport, Error(why));
}

namespace {

std::optional<uint64_t> readCounter(const std::string& path) {
  auto data = readFile(path);
  if (!data) return std::nullopt;
  std::string_view t = trimSpace(*data);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // The number must fill the whole trimmed text; a partly parsed value is refused, not shortened.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<IfaceBytes> readIfaceBytes(const std::string& name, const std::string& sysClassNet) {
  std::string base = sysClassNet + "/" + name + "/statistics/";
  auto rx = readCounter(base + "rx_bytes");
  auto tx = readCounter(base + "tx_bytes");
  if (!rx || !tx) return std::nullopt;
  return IfaceBytes{*rx, *tx};
}

trafficCounters trafficMeter::snapshot(const std::optional<IfaceBytes>& counters) {
  std::lock_guard lk(mu_);
  if (!counters) {
    // Without a baseline time the next reading reports no rate, so a gap is not averaged into it.
    // The last counters stay, to tell whether the session restarted.
    lastTrafficAt_.reset();
    return {};
  }
  const WallTime now = clock_.now();
  trafficCounters t;
  t.RxBytes = counters->rx;
  t.TxBytes = counters->tx;
  t.Live = true;
  if (lastTrafficAt_) {
    double elapsed = std::chrono::duration<double>(now - *lastTrafficAt_).count();
    if (elapsed >= 0.5) {
      // 1,000,000 more bytes in 2 s give 4,000,000 bit/s. A counter that went down keeps rate 0,
      // because the unsigned difference would wrap to a huge number.
      if (counters->rx >= lastRx_) t.RxBitsSec = static_cast<double>(counters->rx - lastRx_) * 8 / elapsed;
      if (counters->tx >= lastTx_) t.TxBitsSec = static_cast<double>(counters->tx - lastTx_) * 8 / elapsed;
    }
  }
  // A counter below its last value means the interface was set up anew, so uptime starts again
  // from this reading.
  if (!sessionStart_ || counters->rx < lastRx_ || counters->tx < lastTx_) sessionStart_ = now;
  lastRx_ = counters->rx;
  lastTx_ = counters->tx;
  lastTrafficAt_ = now;
  t.Uptime = std::chrono::duration_cast<std::chrono::seconds>(now - *sessionStart_).count();
  return t;
}

}  // namespace q7
