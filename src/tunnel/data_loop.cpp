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
#include "tunnel/data_workers.h"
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
// Parallel opening: sealed packets per job (one device write), and jobs in
// flight per worker.
constexpr size_t kMaxJobPackets = 32;
constexpr size_t kJobsPerWorker = 2;
// A job smaller than this whose turn has come is opened by the reader: a
// receive batch that did not fill the batched read means the reader keeps
// up, and a hand-off would only add a wake-up.
constexpr size_t kInlineJobPackets = 16;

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

// One upstream shard: the packets of the flows hashed to it, in read order,
// and the writer that groups, seals and sends them. With one shard the
// session seals itself; with several each has a sealer of its own.
struct upShard {
  explicit upShard(size_t cap) : queue(cap) {}
  Channel<packetBuffer> queue;
  // Held by whoever sends this shard's frames: its writer from taking a
  // batch off the queue until it is sent, or the reader sending a lone
  // packet itself. With the queue empty and this free, nothing read earlier
  // for these flows is still unsent, so the reader's frame keeps their order.
  std::mutex sendMu;
  std::unique_ptr<FrameSealer> sealer;  // null: the session's own
};

class downOutput;

// A run of sealed packets from one receive batch, opened by one worker and
// written to the device in one call, in ticket order. Each job has its own
// output, so that the packets it opened can wait for their turn while its
// worker goes on with the next job.
struct openJob {
  uint64_t ticket = 0;
  std::vector<packetBuffer> sealed;
  downOutput* out = nullptr;  // one of loopState::outputs
};

struct downWorker {
  Channel<openJob> jobs{kJobsPerWorker};
  std::unique_ptr<FrameOpener> opener;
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
  std::vector<std::unique_ptr<upShard>> up;  // fixed before the tasks start
  // Parallel opening (empty with one worker): jobs go round the workers,
  // wait in `opened` for the jobs read before them, and come back through
  // freeJobs once written.
  std::vector<std::unique_ptr<downWorker>> down;
  std::vector<std::unique_ptr<downOutput>> outputs;  // one per job
  Channel<openJob> freeJobs{1};
  // Opened jobs by ticket (slot ticket % size: never more jobs in flight than
  // slots). Whoever adds the job whose turn it is writes it and every job
  // after it already opened; nobody waits for a turn.
  std::mutex openedMu;
  std::vector<std::optional<openJob>> opened;  // under openedMu
  uint64_t nextWrite = 0;                      // under openedMu
  bool writing = false;                        // under openedMu: a thread is writing jobs
  Channel<torrentRouteReq> torrent{kTorrentQueueCap};
  Channel<std::string> learnedDrain{kDrainQueueCap};
  // Raised with the caller's context and whenever RunDataLoop returns, so
  // that no task outlives the loop except inside a device/session call.
  // The queues are closed at the same moment: waits on them end through the
  // close, never through an already-stopped token.
  std::stop_source stop;

  loopState(TunDevice& d, DataSession& s, const DataLoopConfig& c, size_t workers)
      : dev(d), session(s), cfg(c), freeJobs(workers * kJobsPerWorker), opened(workers * kJobsPerWorker) {}

  bool ended() const { return stop.stop_requested(); }
  void end() {
    stop.request_stop();
    for (auto& u : up) u->queue.close();
    for (auto& d : down) d->jobs.close();
    freeJobs.close();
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
bool sendBatch(loopState& st, upShard& shard, std::vector<packetBuffer>& batch,
               std::vector<std::span<const uint8_t>>& views, size_t bytes) {
  for (auto& b : batch) views.push_back(b.data());
  Status sent = shard.sealer ? shard.sealer->SendIPv4Batch(views) : st.session.SendIPv4Batch(views);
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

void batchWriter(statePtr st, upShard& shard) {
  packetPool& pool = packetBufferPool();
  std::vector<packetBuffer> batch;
  std::vector<std::span<const uint8_t>> views;
  batch.reserve(kMaxBatchPackets);
  views.reserve(kMaxBatchPackets);
  while (shard.queue.waitReady()) {
    std::lock_guard send(shard.sendMu);
    auto first = shard.queue.tryRecv();  // only this task takes from the queue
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
    shard.queue.tryRecvWhile(batch, [&](const packetBuffer& next) {
      if (batch.size() >= lim.packets || bytes >= lim.bytes) return false;
      bytes += next.size();
      return true;
    });
    if (!sendBatch(*st, shard, batch, views, bytes)) return;
  }
  // The loop ended: what is still queued goes back to the pool.
  while (auto rest = shard.queue.tryRecv()) pool.put(std::move(*rest));
}

void torrentForwarder(statePtr st) {
  while (auto req = st->torrent.recv()) {
    if (st->ended()) return;
    if (st->hook) st->hook(req->destination);
  }
}

// Gives one read's packets of a shard to its writer; false once the loop
// has stopped (or the send failed).
bool handOver(loopState& st, upShard& shard, std::vector<packetBuffer>& ready,
              std::vector<std::span<const uint8_t>>& views) {
  if (ready.empty()) return true;
  // A lone packet with nothing queued before it and the writer idle
  // leaves at once from here: no hand-off to the writer and no wake-up
  // on the way (a ping, an ACK, a DNS query). Bursts still go through
  // the queue, where the writer groups them.
  if (ready.size() == 1 && !st.ended() && shard.queue.empty()) {
    std::unique_lock send(shard.sendMu, std::try_to_lock);
    if (send && shard.queue.empty()) {
      size_t bytes = ready[0].size();
      return sendBatch(st, shard, ready, views, bytes);
    }
  }
  // Waits while the queue is full: a slow transport slows the reader.
  // Stops short once the loop has ended (the queue is closed then).
  // Once full, the reader resumes when a quarter of the queue is free, not
  // at every batch the writer takes.
  size_t queued = shard.queue.sendMany(std::span<packetBuffer>(ready), {}, shard.queue.capacity() / 4);
  bool stopped = queued < ready.size();
  if (stopped) packetBufferPool().putAll(std::span<packetBuffer>(ready).subspan(queued));
  ready.clear();
  return !stopped;
}

void tunToQ7(statePtr st) {
  for (auto& u : st->up) spawn(st, [st, shard = u.get()] { batchWriter(st, *shard); });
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
  // Each flow goes to one shard, so its packets leave in the order read.
  const size_t shards = st->up.size();
  std::vector<packetBuffer> spare;
  std::vector<std::vector<packetBuffer>> ready(shards);
  spare.reserve(count);
  for (auto& r : ready) r.reserve(count);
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
      packetBuffer pb = std::move(spare.back());
      spare.pop_back();
      pb.assign(std::span<const uint8_t>(bufs[i]).subspan(kTunHeadroom, len));
      std::span<uint8_t> pkt = pb.data();
      if ((pkt[0] >> 4) != 4) {
        spare.push_back(std::move(pb));
        continue;
      }
      if (st->consumer && st->consumer->Consumes(pkt)) {
        spare.push_back(std::move(pb));
        continue;
      }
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
      ready[shards == 1 ? 0 : flowShardHash(pkt) % shards].push_back(std::move(pb));
    }
    bool stopped = false;
    for (size_t k = 0; k < shards && !stopped; ++k) stopped = !handOver(*st, *st->up[k], ready[k], views);
    if (stopped) break;
  }
  pool.putAll(spare);
  for (auto& u : st->up) u->queue.close();  // the writers send what is queued, then end
}

// One downstream output slot: headroom plus one packet, reused across frames.
struct outSlot {
  std::unique_ptr<uint8_t[]> mem;
  size_t cap = 0;
};

// The packets bound for one device write, in private copies: the frame
// payloads are the opener's buffer. Slots are reused across writes.
class downOutput {
 public:
  explicit downOutput(int mss) : mss_(mss), slots_(kOutputSlots) { out_.reserve(kOutputSlots); }

  void clear() {
    out_.clear();
    usedSlots_ = 0;
    bytes_ = 0;
  }
  size_t size() const { return out_.size(); }
  bool empty() const { return out_.empty(); }

  // Adds the packets of one frame; false (the error posted) on a malformed
  // batch. Frames of other types add nothing.
  bool take(loopState& st, const Frame& f) {
    if (f.type == frameIPv4ReplyBatch) {
      Status walked = ForEachIPv4BatchPacket(f.payload, [&](std::span<const uint8_t> pkt) -> Status {
        add(pkt);
        return {};
      });
      if (!walked) {
        st.post(walked.error());
        return false;
      }
    } else if (f.type == frameIPv4Reply) {
      add(f.payload);
    }
    return true;
  }

  // As take, for a frame opened in place in `owner`: a lone packet is
  // written straight from there (the bytes before it in `owner` are its
  // headroom), so `owner` must live until the flush. Batches are copied.
  bool takeInPlace(loopState& st, const Frame& f, std::span<uint8_t> owner) {
    if (f.type != frameIPv4Reply) return take(st, f);
    const size_t at = size_t(f.payload.data() - owner.data());
    if (at < kTunHeadroom || at > owner.size() || owner.size() - at < f.payload.size()) return take(st, f);
    std::span<uint8_t> buf = owner.subspan(at - kTunHeadroom, kTunHeadroom + f.payload.size());
    clampTCPMSS(buf.data() + kTunHeadroom, f.payload.size(), mss_);
    out_.push_back(buf);
    bytes_ += f.payload.size();
    return true;
  }

  // Shows the packets to the observer, then writes them in one call; false
  // (the error posted) when the write failed.
  bool flush(loopState& st) {
    if (out_.empty()) return true;
    if (st.observer)
      for (std::span<uint8_t> b : out_) st.observer->Observe(b.subspan(kTunHeadroom));
    if (Result<size_t> w = st.dev.Write(out_, kTunHeadroom); !w) {
      st.post(w.error());
      return false;
    }
    st.stats->addDownload(bytes_);
    return true;
  }

 private:
  void add(std::span<const uint8_t> pkt) {
    size_t i = usedSlots_++;
    if (i == slots_.size()) slots_.emplace_back();
    outSlot& slot = slots_[i];
    size_t need = pkt.size() + kTunHeadroom;
    if (slot.cap < need) {
      slot.mem.reset(new uint8_t[need]);
      slot.cap = need;
    }
    std::span<uint8_t> buf(slot.mem.get(), need);
    std::span<uint8_t> p = buf.subspan(kTunHeadroom);
    if (!pkt.empty()) std::memcpy(p.data(), pkt.data(), pkt.size());
    clampTCPMSS(p.data(), p.size(), mss_);
    out_.push_back(buf);
    bytes_ += pkt.size();
  }

  const int mss_;
  std::vector<outSlot> slots_;
  std::vector<std::span<uint8_t>> out_;
  size_t usedSlots_ = 0;
  size_t bytes_ = 0;
};

void drainLearned(statePtr st) {
  while (st->learnedDrain.recv()) {
  }
}

// One reader opens every frame and writes them: the path with one CPU.
void q7ToTun(statePtr st) {
  downOutput out(mssLimit(st->cfg));
  while (!st->ended()) {
    out.clear();
    Result<Frame> f = st->session.ReadFrame();
    if (!f) {
      st->post(f.error());
      return;
    }
    if (!out.take(*st, *f)) return;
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
      if (!out.take(*st, **more)) return;
    }
    if (!out.flush(*st)) return;
  }
}

// Opens one job in place into its output; false (the error posted) when
// the loop must stop. The job's buffers hold its packets until they are
// written (completeJob gives them back), or go back to the pool here on an
// error.
bool openJobPackets(loopState& st, FrameOpener& opener, openJob& job) {
  downOutput& out = *job.out;
  out.clear();
  bool ok = true;
  for (packetBuffer& pb : job.sealed) {
    Result<std::optional<Frame>> f = opener.Open(pb.data());
    if (!f) {
      st.post(f.error());
      ok = false;
      break;
    }
    if (*f && !out.takeInPlace(st, **f, pb.data())) {
      ok = false;
      break;
    }
  }
  if (!ok) {
    out.clear();
    packetBufferPool().putAll(job.sealed);
    job.sealed.clear();
  }
  return ok;
}

// Hands an opened job over for its device write. When it is the next to be
// written and no other thread is writing, this thread writes it and then
// every job after it that is already opened, in ticket order; otherwise it
// returns at once and the thread writing (or the one that completes the
// earlier job) writes it. Written jobs go back to freeJobs. False (the
// error posted) when a write failed.
bool completeJob(loopState& st, openJob&& job) {
  const size_t slots = st.opened.size();
  std::unique_lock lk(st.openedMu);
  st.opened[job.ticket % slots] = std::move(job);
  if (st.writing) return true;
  st.writing = true;
  for (;;) {
    std::optional<openJob>& slot = st.opened[st.nextWrite % slots];
    if (!slot || slot->ticket != st.nextWrite) break;
    openJob next = std::move(*slot);
    slot.reset();
    lk.unlock();
    bool ok = next.out->flush(st);
    next.out->clear();
    packetBufferPool().putAll(next.sealed);
    next.sealed.clear();
    st.freeJobs.trySend(std::move(next));
    lk.lock();
    if (!ok) {
      st.writing = false;
      return false;
    }
    ++st.nextWrite;
  }
  st.writing = false;
  return true;
}

// True when nothing read before `ticket` is still unwritten.
bool isTurn(loopState& st, uint64_t ticket) {
  std::lock_guard lk(st.openedMu);
  return st.nextWrite == ticket && !st.writing;
}

void openWorker(statePtr st, downWorker& w) {
  while (auto job = w.jobs.recv()) {
    if (st->ended() || !openJobPackets(*st, *w.opener, *job) || !completeJob(*st, std::move(*job))) return;
  }
}

// The parallel path: this reader takes the sealed packets of each receive
// batch off the transport into a job; the workers open jobs side by side
// and write them to the device in the order they were read, so every flow
// reaches the device in order. A small job whose turn has already come
// (nothing read earlier still unwritten) is opened here, without the
// hand-off: the workers take over once the reader falls behind.
void q7ToTunParallel(statePtr st, FrameOpener& own) {
  for (auto& d : st->down) spawn(st, [st, w = d.get()] { openWorker(st, *w); });
  packetPool& pool = packetBufferPool();
  // Buffers for a whole job are taken from the pool at once; what a job
  // leaves unused serves the next one.
  std::vector<packetBuffer> spare;
  spare.reserve(kMaxJobPackets);
  auto copy = [&](openJob& job, std::span<const uint8_t> sealed) {
    if (spare.empty()) pool.getMany(spare, kMaxJobPackets);
    packetBuffer pb = std::move(spare.back());
    spare.pop_back();
    pb.assign(sealed);
    job.sealed.push_back(std::move(pb));
  };
  struct giveBack {
    std::vector<packetBuffer>& v;
    ~giveBack() { packetBufferPool().putAll(v); }
  } onExit{spare};
  size_t worker = 0;
  for (uint64_t ticket = 0; !st->ended(); ++ticket) {
    std::optional<openJob> job = st->freeJobs.recv();  // every job in flight: wait for one back
    if (!job) return;
    Result<std::span<const uint8_t>> first = st->session.ReadSealed();
    if (!first) {
      st->post(first.error());
      return;
    }
    copy(*job, *first);
    while (job->sealed.size() < kMaxJobPackets) {
      Result<std::optional<std::span<const uint8_t>>> more = st->session.ReadBufferedSealed();
      if (!more) {
        pool.putAll(job->sealed);
        st->post(more.error());
        return;
      }
      if (!*more) break;
      copy(*job, **more);
    }
    job->ticket = ticket;
    if (job->sealed.size() < kInlineJobPackets && isTurn(*st, ticket)) {
      if (!openJobPackets(*st, own, *job) || !completeJob(*st, std::move(*job))) return;
      continue;
    }
    // Jobs stay with one worker while its queue has room: a worker still
    // busy with the job before takes this one without a wake-up, and the
    // next worker is woken only once this one falls behind. (This reader is
    // the only sender, so the room it sees stays.)
    if (st->down[worker]->jobs.size() >= st->down[worker]->jobs.capacity()) worker = (worker + 1) % st->down.size();
    if (!st->down[worker]->jobs.send(std::move(*job))) return;  // closed: the loop has ended
  }
}

}  // namespace

Status RunDataLoop(std::stop_token ctx, TunDevice& dev, DataSession& session, const DataLoopConfig& cfg,
                   EventFunc log, StatsFunc stats, DirectRouteHook hook, PacketConsumer* consumer,
                   DownstreamObserver* observer, DataLoopTasks* tasks) {
  if (!log) log = [](const std::string&) {};
  setSessionLog(log);

  // Workers per direction: the CPUs we may use. With one, the loop is one
  // reader and one writer each way, with no extra thread or hand-off.
  const size_t workers = size_t(cfg.workers > 0 ? std::min(cfg.workers, kMaxDataWorkers) : dataPathWorkers());
  auto st = std::make_shared<loopState>(dev, session, cfg, workers);
  std::vector<std::unique_ptr<FrameSealer>> sealers;
  for (size_t i = 0; workers > 1 && i < workers; ++i) {
    auto s = session.newSealer();
    if (!s) break;
    sealers.push_back(std::move(s));
  }
  if (sealers.size() == workers) {
    // Each shard gets the whole upload queue: one busy flow must not block
    // the reader sooner than it did with one writer.
    for (auto& s : sealers) {
      st->up.push_back(std::make_unique<upShard>(kUploadQueueCap));
      st->up.back()->sealer = std::move(s);
    }
  } else {
    st->up.push_back(std::make_unique<upShard>(kUploadQueueCap));
  }
  std::unique_ptr<FrameOpener> readerOpener = workers > 1 ? session.newOpener() : nullptr;
  for (size_t i = 0; readerOpener && i < workers; ++i) {
    auto w = std::make_unique<downWorker>();
    w->opener = session.newOpener();
    if (!w->opener) {
      st->down.clear();
      readerOpener.reset();
      break;
    }
    st->down.push_back(std::move(w));
  }
  for (size_t i = 0; readerOpener && i < workers * kJobsPerWorker; ++i) {
    st->outputs.push_back(std::make_unique<downOutput>(mssLimit(cfg)));
    openJob job;
    job.sealed.reserve(kMaxJobPackets);
    job.out = st->outputs.back().get();
    st->freeJobs.trySend(std::move(job));
  }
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
  if (readerOpener)
    spawn(st, [st, own = std::shared_ptr<FrameOpener>(std::move(readerOpener))] { q7ToTunParallel(st, *own); });
  else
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
