#include "tunnel/watchdog.h"

#include <fmt/format.h>

#include "base/gotext.h"

namespace q7 {

namespace {
bool happened(WallTime t) { return t != WallTime{}; }

bool pingDue(const watchdogState& st, WallTime now, std::chrono::seconds every) {
  return !st.lastPing || now - *st.lastPing >= every;
}
}  // namespace

watchdogVerdict watchdogTick(watchdogState& st, const DataActivityTimes& act, WallTime now) {
  watchdogVerdict v;
  bool rx = happened(act.lastRx), tx = happened(act.lastTx);
  if (!rx && !tx) return v;
  bool receivingCurrent = rx && (!tx || act.lastRx >= act.lastTx);
  if (receivingCurrent) {
    if (now - act.lastRx >= kWatchdogPingAfter && pingDue(st, now, kWatchdogPingAfter)) {
      v.ping = true;
      st.lastPing = now;
    }
    st.silenceStart.reset();
    return v;
  }
  // The newest activity is a send. A download answered frame by frame (TCP
  // ACKs going up right after each frame) looks the same as a path that
  // still brings frames down but no longer takes ours up (the far end's
  // retransmissions keep trickling in): only the server's answer to our
  // ping tells them apart, so a pong since the silence began ends it and
  // other frames do not.
  if (!st.silenceStart || (happened(act.lastPong) && act.lastPong >= *st.silenceStart)) st.silenceStart = now;
  auto quiet = now - *st.silenceStart;
  // While frames keep arriving, a lost ping or pong must not end a live
  // download: ping at every tick once the silence is long enough. A server
  // that sends nothing at all gets the plain cadence.
  bool framesDuringSilence = rx && act.lastRx >= *st.silenceStart;
  if (quiet >= kWatchdogDeadAfter) {
    v.dead = true;
    v.silence = std::chrono::duration_cast<std::chrono::nanoseconds>(quiet);
  } else if (quiet >= kWatchdogPingAfter &&
             pingDue(st, now, framesDuringSilence ? kWatchdogTick : kWatchdogPingAfter)) {
    v.ping = true;
    st.lastPing = now;
  }
  return v;
}

std::string silenceText(std::chrono::nanoseconds silence) {
  // Half a second and more rounds up, like the service's other clients do.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(silence + std::chrono::milliseconds(500));
  return goDuration(secs);
}

void tunnelLivenessWatchdog(std::stop_token stop, DataSession& session, const EventFunc& log,
                            Channel<Error>& errors, Clock& clock) {
  static constexpr uint8_t kPing[] = {framePing, 'l', 'i', 'v', 'e'};
  watchdogState st;
  while (clock.sleepFor(kWatchdogTick, stop)) {
    watchdogVerdict v = watchdogTick(st, session.DataActivity(), clock.now());
    if (v.ping) (void)session.sendPlainFrame(kPing);  // a failed ping is not news: the silence check decides
    if (v.dead) {
      std::string q = silenceText(v.silence);
      emit(log, fmt::format("Туннель молчит {} при активной отправке — переподключаемся", q));
      errors.trySend(Error(fmt::format("data path silent for {} with active upload", q)));
      (void)session.Close();
      return;
    }
  }
}

}  // namespace q7
