/*
 * Dials a session's transport, closes it and reports its activity and counters. Each dial function
 * builds one concrete transport and stores it only on success, so a failed dial leaves the session
 * as it was. Closing and the reporting methods then go through that one pointer and accept that it
 * may be null. SessionID must be set before a UDP or QUIC dial, which passes it on.
 */
#include "protocol/session.h"

#include "protocol/quic_transport.h"
#include "protocol/tcp_lanes.h"

namespace q7 {

Session::Session(Clock& clock) : clock_(clock) {}

Session::~Session() { (void)Close(); }

int64_t Session::nowUnixNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now().time_since_epoch()).count();
}

// The three times are loaded one by one, so they are not a single snapshot while traffic flows.
DataActivityTimes Session::DataActivity() const {
  auto toWall = [](int64_t ns) { return ns == 0 ? WallTime{} : WallTime(std::chrono::nanoseconds(ns)); };
  return {toWall(lastDataRx.load(std::memory_order_acquire)), toWall(lastDataTx.load(std::memory_order_acquire)),
          toWall(lastPongRx.load(std::memory_order_acquire))};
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

// Adds the datagrams that failed authentication here to those the transport itself dropped.
uint64_t Session::droppedDatagrams() const {
  return rejectedDatagrams_.load(std::memory_order_relaxed) + (transport ? transport->droppedDatagrams() : 0);
}

Status Session::openUDPData(const std::string& host, int64_t port, const HostResolver& resolve) {
  // The q7:: prefix is needed: inside the class the plain name finds this member function instead.
  auto t = q7::openUDPData(host, port, SessionID, clock_, resolve);
  if (!t) return fail(t.error());
  transport = std::move(*t);
  return {};
}

Status Session::openTCPData(const std::string& host, int64_t port, int64_t lanes) {
  auto t = q7::openTCPData(host, port);
  if (!t) return fail(t.error());
  // lanes includes lane 0, which is already connected: 4 lanes means 3 extra dials.
  if (lanes > 1) (*t)->dialExtraLanes(host, port, static_cast<int>(lanes - 1));
  // Extra lanes are announced with a "w" ping each when the fan-in starts.
  (*t)->setWarmFrame([this]() -> Result<std::vector<uint8_t>> {
    static constexpr uint8_t kWarm[2] = {framePing, 'w'};
    // Takes a new sequence number on each call. The number is part of the nonce, so one sealed
    // ping must not be built once and reused for several lanes.
    return encrypt(nextSeq(), kWarm);
  });
  transport = std::move(*t);
  return {};
}

Status Session::openQUICData(const std::string& host, int64_t port) {
  auto t = q7::openQUICData(host, port, SessionID, clock_);
  if (!t) return fail(t.error());
  transport = std::move(*t);
  return {};
}

namespace {
// Gives nullptr for a missing transport as well as for another kind, so the callers need one
// check.
const QUICTransport* quicDatagrams(const std::unique_ptr<DataTransport>& t) {
  return dynamic_cast<const QUICTransport*>(t.get());
}
}  // namespace

bool Session::QUICDatagramMode() const { return quicDatagrams(transport) != nullptr; }
uint64_t Session::QUICDatagramOversize() const {
  auto* q = quicDatagrams(transport);
  return q ? q->oversize() : 0;
}
uint64_t Session::QUICDatagramTxDropped() const {
  auto* q = quicDatagrams(transport);
  return q ? q->txDropped() : 0;
}

std::optional<IPv4> Session::ServerIPv4() const {
  std::optional<IPAddr> peer = transport ? transport->remoteIP() : std::nullopt;
  if (!peer) return std::nullopt;
  return peer->v4();
}

}  // namespace q7
