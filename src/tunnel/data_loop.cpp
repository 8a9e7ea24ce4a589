#include "tunnel/data_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/defaults.h"
#include "base/sync.h"
#include "protocol/session_log.h"
#include "tunnel/mss_clamp.h"
#include "tunnel/packet_pool.h"
#include "tunnel/torrent_detector.h"
#include "tunnel/watchdog.h"

namespace q7 {

namespace {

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

int mssLimit(const DataLoopConfig& cfg) {
  int64_t mtu = cfg.tunnelMTU > 0 ? cfg.tunnelMTU : kDefaultTunnelMTU;
  return static_cast<int>(mtu - 40);
}

}  // namespace

DataLoopTasks::DataLoopTasks() : wg_(std::make_shared<WaitGroup>()) {}

void DataLoopTasks::wait() { wg_->wait(); }
bool DataLoopTasks::done() const { return wg_->idle(); }

uploadBatchLimits uploadLimits(const DataLoopConfig& cfg) {
  int64_t mtu = cfg.tunnelMTU;
  if (cfg.datagramMode) return {1, static_cast<size_t>(std::max<int64_t>(0, mtu + 64))};
  if (mtu <= 0) mtu = kDefaultTunnelMTU;
  return {kMaxBatchPackets, static_cast<size_t>(std::clamp<int64_t>(9 * mtu, 9000, 24000))};
}

std::unique_ptr<DNSRouteLearner> DNSRouteLearner::forHook(const RoutingPolicy& policy, DirectRouteHook hook) {
  return std::make_unique<DNSRouteLearner>(policy, [hook = std::move(hook)](const std::string& route) {
    hook(route);
    return true;
  });
}

void DNSRouteLearner::Observe(std::span<const uint8_t> pkt) {
  for (std::string& route : policy_.DirectIPv4RoutesFromDNS(pkt.data(), pkt.size())) {
    if (learned_.contains(route)) continue;
    if (deliver_(route)) learned_.insert(std::move(route));
  }
}

namespace {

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
  void end() {
    stop.request_stop();
    upload.close();
    torrent.close();
    learnedDrain.close();
  }
  void post(Error e) { errors.trySend(std::move(e)); }
};

using statePtr = std::shared_ptr<loopState>;

// Starts one task of the loop. The body's captures (the shared loop state
// among them) are released before the task counts as ended.
void spawn(const statePtr& st, std::function<void()> body) {
  std::shared_ptr<WaitGroup> tasks = st->tasks;
  tasks->add();
  std::thread([tasks, body = std::move(body)]() mutable {
    body();
    body = nullptr;
    tasks->done();
  }).detach();
}

// Sends one batch of the writer's limits; false (the error posted) when the
// send failed. The buffers go back to the pool either way.
bool sendBatch(loopState& st, std::vector<packetBuffer>& batch, std::vector<std::span<const uint8_t>>& views,
               size_t bytes) {
  for (auto& b : batch) views.push_back(b.data());
  Status sent = st.session.SendIPv4Batch(views);
  packetBufferPool().putAll(batch);
  batch.clear();
  views.clear();
  if (!sent) {
    st.post(sent.error());
    return false;
  }
  st.stats->addUpload(bytes);
  return true;
}

void batchWriter(statePtr st) {
  packetPool& pool = packetBufferPool();
  std::vector<packetBuffer> batch;
  std::vector<std::span<const uint8_t>> views;
  batch.reserve(kMaxBatchPackets);
  views.reserve(kMaxBatchPackets);
  while (st->upload.waitReady()) {
    std::lock_guard send(st->sendMu);
    auto first = st->upload.tryRecv();  // only this task takes from the queue
    if (!first) continue;
    if (st->ended()) {
      pool.put(std::move(*first));
      break;
    }
    size_t bytes = first->size();
    batch.push_back(std::move(*first));
    uploadBatchLimits lim = uploadLimits(st->cfg);
    // What is already queued joins the batch under one lock; the limits are
    // tested before each addition.
    st->upload.tryRecvWhile(batch, [&](const packetBuffer& next) {
      if (batch.size() >= lim.packets || bytes >= lim.bytes) return false;
      bytes += next.size();
      return true;
    });
    if (!sendBatch(*st, batch, views, bytes)) return;
  }
  // The loop ended: what is still queued goes back to the pool.
  while (auto rest = st->upload.tryRecv()) pool.put(std::move(*rest));
}

void torrentForwarder(statePtr st) {
  while (auto req = st->torrent.recv()) {
    if (st->ended()) return;
    if (st->hook) st->hook(req->destination);
  }
}

void tunToQ7(statePtr st) {
  spawn(st, [st] { batchWriter(st); });
  spawn(st, [st] { torrentForwarder(st); });

  int count = st->dev.BatchSize();
  if (count <= 0) count = 1;
  size_t room = 65535;
  if (auto mtu = st->dev.MTU(); mtu && *mtu >= 1 && *mtu < 65535) room = static_cast<size_t>(*mtu) + 256;
  // One uninitialised block: a buffer's pages become resident only once a
  // read fills them, so a quiet tunnel keeps a few pages, not count x room.
  const size_t slot = room + kTunHeadroom;
  std::unique_ptr<uint8_t[]> store(new uint8_t[size_t(count) * slot]);
  std::vector<std::span<uint8_t>> bufs;
  bufs.reserve(count);
  for (int i = 0; i < count; ++i) bufs.emplace_back(store.get() + size_t(i) * slot, slot);
  std::vector<size_t> sizes(count);

  const int mss = mssLimit(st->cfg);
  const bool torrentBypass = st->cfg.torrentBypass;
  std::unordered_set<std::string> torrentQueued;
  packetPool& pool = packetBufferPool();
  // Pool buffers are taken for a whole read at once, dropped packets give
  // theirs back to this spare list, and the packets for the writer are
  // queued together: one pool lock and one queue lock per device read.
  std::vector<packetBuffer> spare, ready;
  spare.reserve(count);
  ready.reserve(count);
  std::vector<std::span<const uint8_t>> views;
  views.reserve(1);

  while (!st->ended()) {
    std::fill(sizes.begin(), sizes.end(), 0);
    Result<size_t> n = st->dev.Read(bufs, sizes, kTunHeadroom);
    if (!n) {
      st->post(n.error());
      break;
    }
    size_t got = std::min(*n, bufs.size());
    if (spare.size() < got) pool.getMany(spare, got - spare.size());
    for (size_t i = 0; i < got; ++i) {
      size_t len = std::min(sizes[i], room);
      if (len == 0) continue;
      if ((bufs[i][kTunHeadroom] >> 4) != 4) continue;
      // The consumer sees the packet where it was read: what it takes is
      // never copied into a pool buffer.
      if (st->consumer && st->consumer->Takes(bufs[i].first(kTunHeadroom + len), kTunHeadroom)) continue;
      packetBuffer pb = std::move(spare.back());
      spare.pop_back();
      pb.assign(std::span<const uint8_t>(bufs[i]).subspan(kTunHeadroom, len));
      std::span<uint8_t> pkt = pb.data();
      clampTCPMSS(pkt.data(), pkt.size(), mss);
      if (torrentBypass) {
        TorrentMatch m = torrentBypassMatchFromIPv4(pkt.data(), pkt.size());
        if (m.matched) {
          // Marked only once queued: when the queue is full a later packet
          // to the same peer tries again.
          if (!torrentQueued.contains(m.destination) &&
              st->torrent.trySend(torrentRouteReq{m.destination, m.reason}))
            torrentQueued.insert(std::move(m.destination));
          spare.push_back(std::move(pb));
          continue;
        }
      }
      ready.push_back(std::move(pb));
    }
    if (st->consumer) st->consumer->Flush();
    // A lone packet with nothing queued before it and the writer idle
    // leaves at once from here: no hand-off to the writer and no wake-up
    // on the way (a ping, an ACK, a DNS query). Bursts still go through
    // the queue, where the writer groups them.
    if (ready.size() == 1 && !st->ended() && st->upload.empty()) {
      std::unique_lock send(st->sendMu, std::try_to_lock);
      if (send && st->upload.empty()) {
        size_t bytes = ready[0].size();
        if (!sendBatch(*st, ready, views, bytes)) break;
        continue;
      }
    }
    // Waits while the queue is full: a slow transport slows the reader.
    // Stops short once the loop has ended (the queue is closed then).
    // Once full, the reader resumes when a quarter of the queue is free, not
    // at every batch the writer takes.
    size_t queued = st->upload.sendMany(std::span<packetBuffer>(ready), {}, kUploadQueueCap / 4);
    bool stopped = queued < ready.size();
    if (stopped) pool.putAll(std::span<packetBuffer>(ready).subspan(queued));
    ready.clear();
    if (stopped) break;
  }
  pool.putAll(spare);
  st->upload.close();  // the writer sends what is queued, then ends
}

// One downstream output slot: headroom plus one packet, reused across frames.
struct outSlot {
  std::unique_ptr<uint8_t[]> mem;
  size_t cap = 0;
};

void drainLearned(statePtr st) {
  while (st->learnedDrain.recv()) {
  }
}

void q7ToTun(statePtr st) {
  const int mss = mssLimit(st->cfg);
  DownstreamObserver* observer = st->observer;
  std::vector<outSlot> slots(kOutputSlots);
  std::vector<std::span<uint8_t>> out;
  out.reserve(kOutputSlots);
  size_t bytes = 0;

  auto step = [&](std::span<const uint8_t> pkt) {
    size_t i = out.size();
    if (i == slots.size()) slots.emplace_back();
    outSlot& slot = slots[i];
    size_t need = pkt.size() + kTunHeadroom;
    if (slot.cap < need) {
      slot.mem.reset(new uint8_t[need]);
      slot.cap = need;
    }
    std::span<uint8_t> buf(slot.mem.get(), need);
    std::span<uint8_t> p = buf.subspan(kTunHeadroom);
    if (!pkt.empty()) std::memcpy(p.data(), pkt.data(), pkt.size());
    // The payload is the session's receive buffer: clamp the private copy.
    clampTCPMSS(p.data(), p.size(), mss);
    if (observer) observer->Observe(p);  // before the packet reaches the device
    out.push_back(buf);
    bytes += pkt.size();
  };

  // Adds the packets of one frame to the pending device write; false (the
  // error posted) on a malformed batch.
  auto take = [&](const Frame& f) -> bool {
    if (f.type == frameIPv4ReplyBatch) {
      Status walked = ForEachIPv4BatchPacket(f.payload, [&](std::span<const uint8_t> pkt) -> Status {
        step(pkt);
        return {};
      });
      if (!walked) {
        st->post(walked.error());
        return false;
      }
    } else if (f.type == frameIPv4Reply) {
      step(f.payload);
    }
    return true;
  };

  while (!st->ended()) {
    out.clear();
    bytes = 0;
    Result<Frame> f = st->session.ReadFrame();
    if (!f) {
      st->post(f.error());
      return;
    }
    if (!take(*f)) return;
    // Frames that arrived in the same receive batch join this device write:
    // path-MTU-sized frames carry one or a few packets each, and one write
    // per frame would cost a system call per packet.
    while (out.size() < kMaxCoalescedPackets) {
      Result<std::optional<Frame>> more = st->session.ReadBufferedFrame();
      if (!more) {
        st->post(more.error());
        return;
      }
      if (!*more) break;
      if (!take(**more)) return;
    }
    if (out.empty()) continue;
    if (Result<size_t> w = st->dev.Write(out, kTunHeadroom); !w) {
      st->post(w.error());
      return;
    }
    st->stats->addDownload(bytes);
  }
}

}  // namespace

Status RunDataLoop(std::stop_token ctx, TunDevice& dev, DataSession& session, const DataLoopConfig& cfg,
                   EventFunc log, StatsFunc stats, DirectRouteHook hook, PacketConsumer* consumer,
                   DownstreamObserver* observer, DataLoopTasks* tasks) {
  if (!log) log = [](const std::string&) {};
  setSessionLog(log);

  auto st = std::make_shared<loopState>(dev, session, cfg);
  st->log = log;
  st->hook = std::move(hook);
  st->consumer = consumer;
  st->tasks = tasks ? tasks->wg_ : std::make_shared<WaitGroup>();
  st->stats = newStatsTracker(std::move(stats));
  st->observer = observer;
  if (!observer && cfg.routing) {
    if (st->hook) {
      st->ownObserver = DNSRouteLearner::forHook(*cfg.routing, st->hook);
    } else {
      // Learnt routes go to a queue that a drain task empties.
      loopState* raw = st.get();
      st->ownObserver = std::make_unique<DNSRouteLearner>(
          *cfg.routing, [raw](const std::string& route) { return raw->learnedDrain.trySend(route); });
      spawn(st, [st] { drainLearned(st); });
    }
    st->observer = st->ownObserver.get();
  }

  spawn(st, [st] { tunToQ7(st); });
  spawn(st, [st] { q7ToTun(st); });
  spawn(st, [st] {
    tunnelLivenessWatchdog(st->stop.get_token(), st->session, st->log, st->errors);
  });

  std::optional<Error> first;
  {
    // Cancellation wakes the wait by closing the error queue.
    std::stop_callback onCancel(ctx, [&st] { st->errors.close(); });
    first = st->errors.recv();
  }
  const bool cancelled = ctx.stop_requested();
  st->end();

  st->stats->stop();
  uint64_t oversize = session.quicOversizeCount(), dropped = session.quicTxDroppedCount();
  if (oversize != 0 || dropped != 0)
    log(fmt::format("quic datagrams: oversize={} dropped={} за сессию", oversize, dropped));

  if (cancelled || !first) return {};
  return fail(wrap("tunnel stopped: ", *first));
}

}  // namespace q7
