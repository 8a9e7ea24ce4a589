#pragma once
// The packet loop between the TUN device and the data session.
//
// Upstream: TUN batch reads -> IPv4 only -> flow-router consumer -> MSS clamp
// -> torrent bypass -> upload queue -> batch writer (IPv4 batch frames).
// Downstream: data frames -> MSS clamp -> DNS-answer learning -> TUN batch
// writes. A liveness watchdog and the traffic counter run beside it.
//
// Lifetime contract. RunDataLoop returns as soon as its context is cancelled
// or a task reports the first error; it does not wait for its tasks. Every
// task owns (shares) the loop state it uses, so nothing of RunDataLoop's frame
// is touched after it returns, and once it has returned every task that is
// not inside a device or session call ends promptly. A task blocked in
// TunDevice::Read/Write or DataSession::ReadFrame/SendIPv4Batch ends when
// the caller closes the device and the session. The device, the session and
// the consumer are borrowed: the caller closes them (never the loop) and must
// keep them alive until the tasks are done with them; pass a DataLoopTasks
// and call its wait() after closing them and before destroying them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "base/event.h"
#include "protocol/data_session.h"
#include "tunnel/stats.h"
#include "tunnel/tun_device.h"

namespace q7 {

// Receives one route text ("a.b.c.d", "a.b.c.d/32" or a prefix) that should
// leave through the WAN. Must return at once and be safe to call from
// several tasks at the same time.
using DirectRouteHook = std::function<void(const std::string&)>;

// Takes upstream packets out of the tunnel path (the flow router). Consumes
// answers whether it took the packet; it must copy whatever it keeps.
class PacketConsumer {
 public:
  virtual ~PacketConsumer() = default;
  virtual bool Consumes(std::span<const uint8_t> pkt) = 0;
};

// Tracks the tasks of one loop so that their owner can wait for them.
class DataLoopTasks {
 public:
  DataLoopTasks();
  // Blocks until every task of the loop has ended. Call it after closing the
  // device and the session (or the blocked tasks never end).
  void wait();
  bool done() const;

  struct counter;

 private:
  friend Status RunDataLoop(std::stop_token, TunDevice&, DataSession&, EventFunc, StatsFunc,
                            DirectRouteHook, PacketConsumer*, DataLoopTasks*);
  std::shared_ptr<counter> c_;
};

// Runs until `ctx` is cancelled (result empty) or a task fails ("tunnel
// stopped: <first error>"). log, stats, hook and consumer are each optional.
Status RunDataLoop(std::stop_token ctx, TunDevice& dev, DataSession& session, EventFunc log, StatsFunc stats,
                   DirectRouteHook hook, PacketConsumer* consumer, DataLoopTasks* tasks = nullptr);

// Grouping limits of the batch writer: one packet per frame over QUIC
// datagrams (byte limit MTU + 64), otherwise up to 12 packets and
// 9 x MTU bytes kept within 9000..24000.
struct uploadBatchLimits {
  size_t packets;
  size_t bytes;
};
uploadBatchLimits uploadLimits(const DataSession& session);

}  // namespace q7
