#pragma once
// What the tasks of one packet loop share, for the loop's own files: the
// single-threaded path (data_loop.cpp) and the parallel one
// (parallel_data_loop.cpp).
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <unordered_set>

#include "base/defaults.h"
#include "base/sync.h"
#include "tunnel/stats.h"
#include "tunnel/data_loop.h"
#include "tunnel/packet_pool.h"

namespace q7 {
namespace dataloop {

constexpr size_t kErrorQueueCap = 2;
constexpr size_t kUploadQueueCap = 256;
constexpr size_t kTorrentQueueCap = 64;
constexpr size_t kDrainQueueCap = 64;
constexpr size_t kOutputSlots = 64;
// Packets gathered from the frames of one receive batch into one device write.
constexpr size_t kMaxCoalescedPackets = 128;
constexpr size_t kMaxBatchPackets = 12;

struct torrentRouteReq {
  std::string destination;
  std::string reason;
};

inline int mssLimit(const DataLoopConfig& cfg) {
  int64_t mtu = cfg.tunnelMTU > 0 ? cfg.tunnelMTU : kDefaultTunnelMTU;
  return static_cast<int>(mtu - 40);
}

// One downstream output slot: headroom plus one packet, reused across frames.
struct outSlot {
  std::unique_ptr<uint8_t[]> mem;
  size_t cap = 0;
};

// Everything the tasks of one loop share. Owned jointly by the tasks; the
// device, session and consumer are borrowed (see the header's contract).
struct loopState {
  TunDevice& dev;
  DataSession& session;
  DataLoopConfig cfg;
  EventFunc log;
  DirectRouteHook hook;
  PacketConsumer* consumer = nullptr;
  DownstreamObserver* observer = nullptr;
  std::unique_ptr<DownstreamObserver> ownObserver;  // the default learner
  std::shared_ptr<WaitGroup> tasks;
  std::shared_ptr<statsTracker> stats;
  Channel<Error> errors{kErrorQueueCap};
  Channel<packetBuffer> upload{kUploadQueueCap};
  // Held by whoever sends upstream frames: the batch writer from taking a
  // batch off the upload queue until it is sent, or the reader sending a
  // lone packet itself. With the queue empty and this free, nothing read
  // earlier is still unsent, so the reader's frame keeps the packet order.
  std::mutex sendMu;
  Channel<torrentRouteReq> torrent{kTorrentQueueCap};
  Channel<std::string> learnedDrain{kDrainQueueCap};
  // Raised with the caller's context and whenever RunDataLoop returns, so
  // that no task outlives the loop except inside a device/session call.
  // The queues are closed at the same moment: waits on them end through the
  // close, never through an already-stopped token.
  std::stop_source stop;

  loopState(TunDevice& d, DataSession& s, const DataLoopConfig& c) : dev(d), session(s), cfg(c) {}

  bool ended() const { return stop.stop_requested(); }
  // The parallel path's turns, one set per direction: the read turn (held
  // while reading, and the ticket counter it guards) and the commit turn
  // (send or device write), taken in ticket order.
  SpinThenSleepMutex upReadMu, downReadMu;
  uint64_t upTicket = 0, downTicket = 0;
  TurnGate upCommit, downCommit;
  // Upstream, between the two: the consumer, the filters and the sequence
  // numbers, in ticket order, once a batch read whole has been cut up.
  TurnGate upOrder;
  // Torrent peers already queued; used by whoever holds the read turn.
  std::unordered_set<std::string> torrentQueued;

  void end() {
    stop.request_stop();
    upCommit.close();
    upOrder.close();
    downCommit.close();
    upload.close();
    torrent.close();
    learnedDrain.close();
  }
  void post(Error e) { errors.trySend(std::move(e)); }
};

// One device write gathered from the frames of a receive batch: each
// packet copied into a slot of its own behind the device's headroom, with
// its MSS clamped. The slots grow to the largest batch and are reused.
struct downstreamWrite {
  downstreamWrite(int mssLimit, size_t slotCount) : mss(mssLimit), slots(slotCount) { out.reserve(slotCount); }
  void clear() {
    out.clear();
    bytes = 0;
  }
  void add(std::span<const uint8_t> pkt);
  // The packets of one frame; an error for a malformed batch.
  Status take(const Frame& f);
  // The same without the copies: the packets are written where they lie,
  // in a buffer with room for the headroom in front of each (see
  // ParallelReceiver::Open and TunDevice::Write), and clamped there.
  Status takeInPlace(uint8_t type, std::span<uint8_t> payload);
  // Shows the packets to the observer and writes them to the device.
  Status commit(loopState& st);

  int mss;
  std::vector<outSlot> slots;
  std::vector<std::span<uint8_t>> out;
  size_t bytes = 0;
};

using statePtr = std::shared_ptr<loopState>;

// Starts one task of the loop. The body's captures (the shared loop state
// among them) are released before the task counts as ended.
inline void spawn(const statePtr& st, std::function<void()> body) {
  std::shared_ptr<WaitGroup> tasks = st->tasks;
  tasks->add();
  std::thread([tasks, body = std::move(body)]() mutable {
    body();
    body = nullptr;
    tasks->done();
  }).detach();
}


// Runs each of the loop's directions on `workers` threads (more than one)
// where the session offers parallel senders or receivers, and on the
// single-threaded tasks where it does not.
void startParallel(const statePtr& st, int workers);
void torrentForwarder(statePtr st);
void tunToQ7(statePtr st);
void q7ToTun(statePtr st);

}  // namespace dataloop
}  // namespace q7
