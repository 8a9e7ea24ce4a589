// The packet loop on several threads per direction. A worker (1) takes the
// direction's read turn and with it the next ticket, and reads one batch;
// (2) seals or opens it, alongside the other workers; (3) sends it or writes
// it to the device when the commit turn reaches its ticket. Tickets follow
// the reads and commits follow the tickets, so batches leave in the order
// they were read: no flow is ever reordered, even one spread over every
// worker, and upstream sequence numbers, taken under the read turn, leave
// in the order they were taken. No packet is handed from one thread to
// another: each worker reads into its own buffers and works on them in
// place until they are sent or written (downstream, the opened packets are
// written to the device where they lie, without a copy).
//
// A worker gives the read turn up after its read only when the read filled
// its buffers (more is waiting); otherwise it keeps the turn and reads again
// once its batch is out. So a light load runs on one thread like the
// single-threaded loop, without a wake-up per batch, and further workers
// join only while the traffic outruns one.
#include <memory>
#include <vector>

#include "tunnel/data_loop_state.h"
#include "tunnel/gso.h"
#include "tunnel/mss_clamp.h"
#include "tunnel/torrent_detector.h"

namespace q7::dataloop {

namespace {

// Room for one packet read from the device.
size_t tunReadRoom(TunDevice& dev) {
  if (auto mtu = dev.MTU(); mtu && *mtu >= 1 && *mtu < 65535) return static_cast<size_t>(*mtu) + 256;
  return 65535;
}

// One upstream worker's packet buffers: slots of headroom plus one packet,
// added a block at a time and never moved (a super-packet cut with a small
// segment size may need more than one block). Left uninitialised: a page
// becomes resident only once a read fills it.
class packetSlots {
 public:
  packetSlots(size_t slot, size_t block) : slot_(slot), block_(block) { grow(); }
  std::span<std::span<uint8_t>> bufs() { return bufs_; }
  std::span<size_t> sizes() { return sizes_; }
  void grow() {
    stores_.emplace_back(new uint8_t[block_ * slot_]);
    for (size_t i = 0; i < block_; ++i) bufs_.emplace_back(stores_.back().get() + i * slot_, slot_);
    sizes_.resize(bufs_.size());
  }

 private:
  size_t slot_, block_;
  std::vector<std::unique_ptr<uint8_t[]>> stores_;
  std::vector<std::span<uint8_t>> bufs_;
  std::vector<size_t> sizes_;
};

// Whole device reads per batch at most, and the arena they go into: room for
// one largest super-packet and 16 KiB of small packets besides (an ACK run).
// A worker starts with as many packet slots as reads (a full-size
// super-packet cuts into about 46) and adds more only for a super-packet
// of small segments.
constexpr size_t kWholeReads = 64;
constexpr size_t kWholeArena = kTunHeadroom + kMaxIPPacket + 16384;

void upstreamWorker(const statePtr& st, size_t workers, ParallelSender& sender) {
  TunDevice& dev = st->dev;
  // A device that hands out its reads whole lets the workers cut the
  // super-packets outside the read turn. Otherwise the device cuts them in
  // its Read, and the workers share its batch: together they keep as many
  // read buffers as the single reader does.
  const bool whole = dev.ReadsWhole();
  const size_t batch = size_t(std::max(1, dev.BatchSize()));
  const size_t room = tunReadRoom(dev);
  packetSlots slots(room + kTunHeadroom, whole ? kWholeReads : std::max<size_t>(8, batch / workers));
  std::unique_ptr<uint8_t[]> arena(whole ? new uint8_t[kWholeArena] : nullptr);
  std::vector<std::span<uint8_t>> reads(whole ? kWholeReads : 0);
  gsoSplitter split;
  std::vector<std::span<const uint8_t>> pkts;

  const int mss = mssLimit(st->cfg);
  const bool torrentBypass = st->cfg.torrentBypass;
  const uploadBatchLimits lim = uploadLimits(st->cfg);
  size_t bytes = 0;
  // The consumer, the clamp and the torrent filter on the first `got`
  // packets, then the frames planned and their sequence numbers taken: in
  // ticket order, by one worker at a time.
  auto sortOut = [&](size_t got) -> Status {
    pkts.clear();
    bytes = 0;
    auto bufs = slots.bufs();
    auto sizes = slots.sizes();
    for (size_t i = 0; i < got; ++i) {
      size_t len = std::min(sizes[i], room);
      if (len == 0) continue;
      if ((bufs[i][kTunHeadroom] >> 4) != 4) continue;
      if (st->consumer && st->consumer->Takes(bufs[i].first(kTunHeadroom + len), kTunHeadroom)) continue;
      std::span<uint8_t> pkt = bufs[i].subspan(kTunHeadroom, len);
      clampTCPMSS(pkt.data(), pkt.size(), mss);
      if (torrentBypass) {
        TorrentMatch m = torrentBypassMatchFromIPv4(pkt.data(), pkt.size());
        if (m.matched) {
          // Marked only once queued: when the queue is full a later packet
          // to the same peer tries again.
          if (!st->torrentQueued.contains(m.destination) &&
              st->torrent.trySend(torrentRouteReq{m.destination, m.reason}))
            st->torrentQueued.insert(std::move(m.destination));
          continue;
        }
      }
      pkts.push_back(pkt);
      bytes += len;
    }
    if (st->consumer) st->consumer->Flush();
    return pkts.empty() ? Status{} : sender.Prepare(pkts, lim.packets, lim.bytes);
  };

  std::unique_lock turn(st->upReadMu, std::defer_lock);
  for (;;) {
    if (!turn.owns_lock()) turn.lock();
    if (st->ended()) return;
    const uint64_t t = st->upTicket++;
    Status prepared;
    if (whole) {
      Result<size_t> n = dev.ReadWhole(std::span<uint8_t>(arena.get(), kWholeArena), reads);
      if (!n) {
        st->post(n.error());
        return;
      }
      const size_t nr = std::min(*n, reads.size());
      const size_t used = nr == 0 ? 0 : size_t(reads[nr - 1].data() + reads[nr - 1].size() - arena.get());
      if (nr == reads.size() || kWholeArena - used < kTunHeadroom + kMaxIPPacket) turn.unlock();
      size_t got = 0, dropped = 0;
      for (size_t i = 0; i < nr; ++i) {
        got = gsoCutRead(reads[i].data(), reads[i].size(), split, slots.bufs(), slots.sizes(), kTunHeadroom, got,
                         dropped);
        while (split.active()) {
          slots.grow();
          got = gsoTakeSegments(split, slots.bufs(), slots.sizes(), kTunHeadroom, got, dropped);
        }
      }
      if (!st->upOrder.wait(t)) return;
      prepared = sortOut(got);
      st->upOrder.pass(t);
    } else {
      std::fill(slots.sizes().begin(), slots.sizes().end(), 0);
      Result<size_t> n = dev.Read(slots.bufs(), slots.sizes(), kTunHeadroom);
      if (!n) {
        st->post(n.error());
        return;
      }
      const size_t got = std::min(*n, slots.bufs().size());
      // Still holding the read turn, so in ticket order.
      prepared = sortOut(got);
      if (got >= slots.bufs().size()) turn.unlock();
    }

    Status sealed = prepared && !pkts.empty() ? sender.Seal() : prepared;
    if (!st->upCommit.wait(t)) return;
    Status sent = sealed && !pkts.empty() ? sender.Send() : sealed;
    st->upCommit.pass(t);
    if (!sent) {
      st->post(sent.error());
      return;
    }
    if (!pkts.empty()) st->stats->addUpload(bytes);
  }
}

void downstreamWorker(const statePtr& st, ParallelReceiver& rx) {
  // No slots: the packets are written from the receiver's buffers.
  downstreamWrite w(mssLimit(st->cfg), 0);
  auto take = [&w](uint8_t type, std::span<uint8_t> payload) { return w.takeInPlace(type, payload); };
  std::unique_lock turn(st->downReadMu, std::defer_lock);
  for (;;) {
    if (!turn.owns_lock()) turn.lock();
    if (st->ended()) return;
    const uint64_t t = st->downTicket++;
    Result<bool> got = rx.Receive();
    if (!got) {
      st->post(got.error());
      return;
    }
    if (*got) turn.unlock();
    w.clear();
    Status opened = rx.Open(take);
    if (!st->downCommit.wait(t)) return;
    Status written = opened ? w.commit(*st) : opened;
    st->downCommit.pass(t);
    if (!written) {
      st->post(written.error());
      return;
    }
  }
}

}  // namespace

void startParallel(const statePtr& st, int workers) {
  // Each direction on its own: workers where the session offers a sender
  // or receiver for every one of them, the single task otherwise.
  std::vector<std::shared_ptr<ParallelSender>> senders;
  std::vector<std::shared_ptr<ParallelReceiver>> receivers;
  for (int i = 0; i < workers; ++i) {
    if (auto s = st->session.newParallelSender()) senders.push_back(std::move(s));
    if (auto r = st->session.newParallelReceiver(workers)) receivers.push_back(std::move(r));
  }
  const size_t n = size_t(workers);
  if (senders.size() == n) {
    spawn(st, [st] { torrentForwarder(st); });
    for (auto& s : senders) spawn(st, [st, s, n] { upstreamWorker(st, n, *s); });
  } else {
    spawn(st, [st] { tunToQ7(st); });
  }
  if (receivers.size() == n) {
    for (auto& r : receivers) spawn(st, [st, r] { downstreamWorker(st, *r); });
  } else {
    spawn(st, [st] { q7ToTun(st); });
  }
}

}  // namespace q7::dataloop
