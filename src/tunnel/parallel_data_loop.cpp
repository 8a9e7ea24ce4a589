// The packet loop on several threads per direction. Workers take tickets in
// turn (worker i of n: i, i + n, i + 2n, ...) and, for each ticket, do three
// things: (1) read one batch, holding the direction's read turn; (2) seal or
// open it, alongside the other workers; (3) send it or write it to the
// device, holding the commit turn. Both turns pass in ticket order, so
// batches leave in the order they were read: no flow is ever reordered,
// even one that is spread over every worker, and upstream sequence numbers,
// taken under the read turn, leave in the order they were taken. No packet
// is handed from one thread to another: each worker reads into its own
// buffers and works on them in place until they are sent or written.
#include <memory>
#include <vector>

#include "tunnel/data_loop_state.h"
#include "tunnel/mss_clamp.h"
#include "tunnel/torrent_detector.h"

namespace q7::dataloop {

namespace {

// Room for one packet read from the device.
size_t tunReadRoom(TunDevice& dev) {
  if (auto mtu = dev.MTU(); mtu && *mtu >= 1 && *mtu < 65535) return static_cast<size_t>(*mtu) + 256;
  return 65535;
}

void upstreamWorker(const statePtr& st, uint64_t first, uint64_t step, ParallelSender& sender) {
  // The workers share the device's batch between them: together they keep
  // as many read buffers as the single reader does.
  const size_t count = std::max<size_t>(8, size_t(std::max(1, st->dev.BatchSize())) / step);
  const size_t room = tunReadRoom(st->dev);
  const size_t slot = room + kTunHeadroom;
  // Left uninitialised: a page becomes resident only once a read fills it.
  std::unique_ptr<uint8_t[]> store(new uint8_t[count * slot]);
  std::vector<std::span<uint8_t>> bufs;
  bufs.reserve(count);
  for (size_t i = 0; i < count; ++i) bufs.emplace_back(store.get() + i * slot, slot);
  std::vector<size_t> sizes(count);
  std::vector<std::span<const uint8_t>> pkts;
  pkts.reserve(count);

  const int mss = mssLimit(st->cfg);
  const bool torrentBypass = st->cfg.torrentBypass;
  const uploadBatchLimits lim = uploadLimits(st->cfg);
  for (uint64_t t = first;; t += step) {
    if (!st->upRead.wait(t)) return;
    std::fill(sizes.begin(), sizes.end(), 0);
    Result<size_t> n = st->dev.Read(bufs, sizes, kTunHeadroom);
    if (!n) {
      st->post(n.error());
      st->upRead.close();
      return;
    }
    pkts.clear();
    size_t bytes = 0;
    const size_t got = std::min(*n, bufs.size());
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
    Status prepared = pkts.empty() ? Status{} : sender.Prepare(pkts, lim.packets, lim.bytes);
    st->upRead.pass(t);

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

void downstreamWorker(const statePtr& st, uint64_t first, uint64_t step, ParallelReceiver& rx) {
  downstreamWrite w(mssLimit(st->cfg), std::max<size_t>(8, kOutputSlots / step));
  auto take = [&w](const Frame& f) { return w.take(f); };
  for (uint64_t t = first;; t += step) {
    if (!st->downRead.wait(t)) return;
    Status got = rx.Receive();
    st->downRead.pass(t);
    if (!got) {
      st->post(got.error());
      return;
    }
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

bool startParallel(const statePtr& st, int workers) {
  std::vector<std::unique_ptr<ParallelSender>> senders;
  std::vector<std::unique_ptr<ParallelReceiver>> receivers;
  for (int i = 0; i < workers; ++i) {
    auto s = st->session.newParallelSender();
    auto r = st->session.newParallelReceiver(workers);
    if (!s || !r) return false;
    senders.push_back(std::move(s));
    receivers.push_back(std::move(r));
  }
  spawn(st, [st] { torrentForwarder(st); });
  const uint64_t n = uint64_t(workers);
  for (int i = 0; i < workers; ++i) {
    std::shared_ptr<ParallelSender> s = std::move(senders[i]);
    std::shared_ptr<ParallelReceiver> r = std::move(receivers[i]);
    spawn(st, [st, s, i, n] { upstreamWorker(st, uint64_t(i), n, *s); });
    spawn(st, [st, r, i, n] { downstreamWorker(st, uint64_t(i), n, *r); });
  }
  return true;
}

}  // namespace q7::dataloop
