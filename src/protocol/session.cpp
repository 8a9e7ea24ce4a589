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
// the connection's error, and the objects stay alive until destruction. The
// transport's close is idempotent and safe from any thread.
Status Session::Close() {
  std::optional<Error> first;
  auto note = [&](Status st) {
    if (!st && !first) first = st.error();
  };
  if (transport) note(transport->close());
  if (first) return fail(*first);
  return {};
}

uint64_t Session::droppedDatagrams() const {
  return rejectedDatagrams_.load(std::memory_order_relaxed) + (transport ? transport->droppedDatagrams() : 0);
}

Status Session::openUDPData(const std::string& host, int64_t port, const HostResolver& resolve) {
  auto t = q7::openUDPData(host, port, SessionID, clock_, resolve);
  if (!t) return fail(t.error());
  transport = std::move(*t);
  return {};
}

std::optional<IPv4> Session::ServerIPv4() const {
  std::optional<IPAddr> peer = transport ? transport->remoteIP() : std::nullopt;
  if (!peer) return std::nullopt;
  return peer->v4();
}

}  // namespace q7
