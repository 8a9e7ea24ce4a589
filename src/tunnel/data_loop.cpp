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
#include "tunnel/data_loop_state.h"
#include "tunnel/data_workers.h"

namespace q7 {

DataLoopTasks::DataLoopTasks() : wg_(std::make_shared<WaitGroup>()) {}

void DataLoopTasks::wait() { wg_->wait(); }
bool DataLoopTasks::done() const { return wg_->idle(); }

uploadBatchLimits uploadLimits(const DataLoopConfig& cfg) {
  int64_t mtu = cfg.tunnelMTU;
  if (cfg.datagramMode) return {1, static_cast<size_t>(std::max<int64_t>(0, mtu + 64))};
  if (mtu <= 0) mtu = kDefaultTunnelMTU;
  return {dataloop::kMaxBatchPackets, static_cast<size_t>(std::clamp<int64_t>(9 * mtu, 9000, 24000))};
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

namespace dataloop {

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

void drainLearned(statePtr st) {
  while (st->learnedDrain.recv()) {
  }
}

void downstreamWrite::add(std::span<const uint8_t> pkt) {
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
  out.push_back(buf);
  bytes += pkt.size();
}

Status downstreamWrite::take(const Frame& f) {
  if (f.type == frameIPv4ReplyBatch)
    return ForEachIPv4BatchPacket(f.payload, [&](std::span<const uint8_t> pkt) -> Status {
      add(pkt);
      return {};
    });
  if (f.type == frameIPv4Reply) add(f.payload);
  return {};
}

Status downstreamWrite::takeInPlace(uint8_t type, std::span<uint8_t> payload) {
  auto place = [&](std::span<const uint8_t> pkt) {
    std::span<uint8_t> p = payload.subspan(size_t(pkt.data() - payload.data()), pkt.size());
    clampTCPMSS(p.data(), p.size(), mss);
    out.emplace_back(p.data() - kTunHeadroom, p.size() + kTunHeadroom);
    bytes += p.size();
  };
  if (type == frameIPv4ReplyBatch)
    return ForEachIPv4BatchPacket(std::span<const uint8_t>(payload), [&](std::span<const uint8_t> pkt) -> Status {
      place(pkt);
      return {};
    });
  if (type == frameIPv4Reply) place(payload);
  return {};
}

Status downstreamWrite::commit(loopState& st) {
  if (out.empty()) return {};
  // The observer sees every packet before it reaches the device.
  if (st.observer)
    for (std::span<uint8_t> b : out) st.observer->Observe(b.subspan(kTunHeadroom));
  if (Result<size_t> w = st.dev.Write(out, kTunHeadroom); !w) return fail(w.error());
  st.stats->addDownload(bytes);
  return {};
}

void q7ToTun(statePtr st) {
  downstreamWrite w(mssLimit(st->cfg), kOutputSlots);
  while (!st->ended()) {
    w.clear();
    Result<Frame> f = st->session.ReadFrame();
    if (!f) {
      st->post(f.error());
      return;
    }
    if (Status t = w.take(*f); !t) {
      st->post(t.error());
      return;
    }
    // Frames that arrived in the same receive batch join this device write:
    // path-MTU-sized frames carry one or a few packets each, and one write
    // per frame would cost a system call per packet.
    while (w.out.size() < kMaxCoalescedPackets) {
      Result<std::optional<Frame>> more = st->session.ReadBufferedFrame();
      if (!more) {
        st->post(more.error());
        return;
      }
      if (!*more) break;
      if (Status t = w.take(**more); !t) {
        st->post(t.error());
        return;
      }
    }
    if (Status c = w.commit(*st); !c) {
      st->post(c.error());
      return;
    }
  }
}

}  // namespace dataloop

using namespace dataloop;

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

  const int workers = cfg.workers > 0 ? cfg.workers : dataPathWorkers();
  if (workers > 1) {
    startParallel(st, workers);
  } else {
    spawn(st, [st] { tunToQ7(st); });
    spawn(st, [st] { q7ToTun(st); });
  }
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
