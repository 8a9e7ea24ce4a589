#include "protocol/session.h"

namespace q7 {

Session::Session(Clock& clock) : clock_(clock) {}

Session::~Session() { (void)Close(); }

int64_t Session::nowUnixNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

DataActivityTimes Session::DataActivity() const {
  auto toWall = [](int64_t ns) { return ns == 0 ? WallTime{} : WallTime(std::chrono::nanoseconds(ns)); };
  return {toWall(lastDataRx.load(std::memory_order_acquire)), toWall(lastDataTx.load(std::memory_order_acquire))};
}

// Only closes connections: readers and writers blocked on them return with
// the connection's error, and the objects stay alive until destruction.
Status Session::Close() {
  std::lock_guard lk(closeMu_);
  std::optional<Error> first;
  auto note = [&](Status st) {
    if (!st && !first) first = st.error();
  };
  if (udpConn) note(udpConn->close());
  if (tcpConn) note(tcpConn->close());
  if (first) return fail(*first);
  return {};
}

std::optional<IPv4> Session::ServerIPv4() const {
  std::optional<IPAddr> peer;
  if (tcpConn)
    peer = tcpConn->remoteIP();
  else if (udpConn)
    peer = udpConn->remoteIP();
  if (!peer) return std::nullopt;
  return peer->v4();
}

}  // namespace q7
