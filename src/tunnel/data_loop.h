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
#include <unordered_set>

#include "base/error.h"
#include "base/event.h"
#include "base/sync.h"
#include "protocol/data_session.h"
#include "protocol/routing_policy.h"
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
  // The same for a packet still in the reader's buffer: `slot` holds
  // `offset` bytes of headroom, then the packet. A consumer may rewrite it
  // and keep the view until Flush, which the reader calls after every
  // device read, before the buffers are read into again.
  virtual bool Takes(std::span<uint8_t> slot, size_t offset) { return Consumes(slot.subspan(offset)); }
  virtual void Flush() {}
};

// Sees every downstream packet (after the MSS clamp, before it is written to
// the device), on the downstream task only. It must not keep the view.
class DownstreamObserver {
 public:
  virtual ~DownstreamObserver() = default;
  virtual void Observe(std::span<const uint8_t> pkt) = 0;
};

// The DNS-answer learner: hands the addresses of DNS answers for the
// policy's direct domains to `deliver`, each route text at most once (a
// route is marked only when deliver accepts it).
class DNSRouteLearner final : public DownstreamObserver {
 public:
  using Deliver = std::function<bool(const std::string&)>;
  DNSRouteLearner(const RoutingPolicy& policy, Deliver deliver) : policy_(policy), deliver_(std::move(deliver)) {}
  // The usual wiring: every route goes to the hook (which always accepts).
  static std::unique_ptr<DNSRouteLearner> forHook(const RoutingPolicy& policy, DirectRouteHook hook);
  void Observe(std::span<const uint8_t> pkt) override;

 private:
  const RoutingPolicy& policy_;
  Deliver deliver_;
  std::unordered_set<std::string> learned_;
};

// What the loop needs to know about the session it runs over.
struct DataLoopConfig {
  int64_t tunnelMTU = 0;   // not positive: 1360
  bool torrentBypass = false;
  bool datagramMode = false;  // QUIC datagrams: one packet per frame
  // Policy whose direct DNS answers are learnt when no observer is given;
  // borrowed, like the session. Null: no learning.
  const RoutingPolicy* routing = nullptr;
  // Threads per direction; not positive: one per CPU the process may use,
  // at most kMaxDataWorkers. One: a reader and a writer per direction.
  int workers = 0;
};

// Tracks the tasks of one loop so that their owner can wait for them.
class DataLoopTasks {
 public:
  DataLoopTasks();
  // Blocks until every task of the loop has ended. Call it after closing the
  // device and the session (or the blocked tasks never end).
  void wait();
  // True once every task of the loop has ended.
  bool done() const;

 private:
  friend Status RunDataLoop(std::stop_token, TunDevice&, DataSession&, const DataLoopConfig&, EventFunc,
                            StatsFunc, DirectRouteHook, PacketConsumer*, DownstreamObserver*, DataLoopTasks*);
  std::shared_ptr<WaitGroup> wg_;
};

// Runs until `ctx` is cancelled (result empty) or a task fails ("tunnel
// stopped: <first error>"). log, stats, hook, consumer and observer are each
// optional. The hook receives torrent peers; without an observer the loop
// learns the DNS answers of cfg.routing and hands them to the hook (or,
// without a hook, to a queue that discards them).
Status RunDataLoop(std::stop_token ctx, TunDevice& dev, DataSession& session, const DataLoopConfig& cfg,
                   EventFunc log, StatsFunc stats, DirectRouteHook hook, PacketConsumer* consumer,
                   DownstreamObserver* observer = nullptr, DataLoopTasks* tasks = nullptr);

// Grouping limits of the batch writer: one packet per frame over QUIC
// datagrams (byte limit MTU + 64), otherwise up to 12 packets and
// 9 x MTU bytes kept within 9000..24000.
struct uploadBatchLimits {
  size_t packets;
  size_t bytes;
};
uploadBatchLimits uploadLimits(const DataLoopConfig& cfg);

}  // namespace q7
