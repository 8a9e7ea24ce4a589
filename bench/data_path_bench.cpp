// Micro-benchmarks of the data path, through the real code:
//   seal / open per cipher and plaintext size (Session::encrypt, decrypt),
//   the send path (SendIPv4Batch: framing, sealing, datagrams of at most one
//   tunnel-MTU frame on loopback, sendmmsg or single sends), the receive path (ReadFrame over recvmmsg on loopback, batch
//   walk), batch walking alone, the upload hand-off between the TUN reader
//   and the batch writer, superframe reassembly, the MSS clamp, DNS answer
//   reading and the torrent detector.
// Every benchmark reports bytes/s where bytes make sense, ns_per_pkt, and
// allocs_per_pkt: this program replaces the global operator new and counts
// every allocation made inside the timed loop.
//
//   build/bench/data_path_bench            (or bash bench/run-micro.sh)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/inet_checksum.h"
#include "base/socket.h"
#include "protocol/data_session.h"
#include "protocol/routing_policy.h"
#include "protocol/session.h"
#include "protocol/superframe.h"
#include "protocol/udp_transport.h"
#include "base/sync.h"
#include "tunnel/mss_clamp.h"
#include "tunnel/packet_pool.h"
#include "tunnel/torrent_detector.h"
#include "support/alloc_counter.h"

// ---------------------------------------------------------------------------
// Allocation counter

namespace q7 {
namespace {

using Bytes = std::vector<uint8_t>;

// Counts allocations over the timed loop and reports the per-packet figures.
struct perPacket {
  benchmark::State& state;
  uint64_t allocs0 = q7bench::allocationCount();
  uint64_t extraAllocs = 0;  // allocations of untimed helpers to subtract

  ~perPacket() = default;
  void finish(double packetsPerIter, double bytesPerIter) {
    double pkts = double(state.iterations()) * packetsPerIter;
    uint64_t allocs = q7bench::allocationCount() - allocs0 - extraAllocs;
    state.counters["allocs_per_pkt"] = pkts > 0 ? double(allocs) / pkts : 0;
    state.counters["ns_per_pkt"] =
        benchmark::Counter(pkts, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    if (bytesPerIter > 0) state.SetBytesProcessed(int64_t(double(state.iterations()) * bytesPerIter));
  }
};

const char* cipherName(int64_t i) { return i == 0 ? "aes-128-gcm" : "chacha20-poly1305"; }

std::unique_ptr<Session> newSession(int64_t cipher) {
  auto s = std::make_unique<Session>();
  s->SessionID = 0x2A;
  s->Transport = "udp";
  s->CipherName = cipherName(cipher);
  auto aead = newSessionAEAD(s->CipherName, std::string(32, '\x5a'));
  if (!aead) std::abort();
  s->aead = std::move(*aead);
  s->TunnelMTU = 1400;
  return s;
}

// An IPv4 packet: 20-byte header, then l4 (its checksum fields as given).
Bytes ipv4(uint8_t proto, const Bytes& l4, uint32_t dst = 0xC6336407 /* 198.51.100.7 */) {
  Bytes p(20 + l4.size());
  p[0] = 0x45;
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[8] = 64;
  p[9] = proto;
  uint32_t src = 0x0A080002;  // 10.8.0.2
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = uint8_t(src >> (24 - 8 * i));
    p[16 + i] = uint8_t(dst >> (24 - 8 * i));
  }
  std::memcpy(p.data() + 20, l4.data(), l4.size());
  setIPv4HeaderChecksum(p.data());
  return p;
}

// A TCP segment of `payload` bytes with the given flags and options.
Bytes tcpPacket(size_t payload, uint8_t flags, const Bytes& options = {}, uint16_t dport = 443) {
  Bytes t(20 + options.size() + payload, 0x61);
  std::memset(t.data(), 0, 20);
  t[0] = 0x9C, t[1] = 0x40;  // port 40000
  t[2] = uint8_t(dport >> 8), t[3] = uint8_t(dport);
  t[12] = uint8_t(((20 + options.size()) / 4) << 4);
  t[13] = flags;
  t[14] = 0xFF, t[15] = 0xFF;
  std::memcpy(t.data() + 20, options.data(), options.size());
  return ipv4(6, t);
}

Bytes packetOf(size_t total) { return tcpPacket(total > 40 ? total - 40 : 0, 0x10); }

// A UDP socket on loopback that takes (and, with drain, discards) what the
// session sends, and can send datagrams back to it.
struct loopbackPeer {
  int fd = -1;
  uint16_t port = 0;
  loopbackPeer() {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), l) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0)
      std::abort();
    port = ntohs(a.sin_port);
  }
  ~loopbackPeer() { ::close(fd); }
  void connectTo(Session& s) {
    if (auto st = s.openUDPData("127.0.0.1", port); !st) std::abort();
    sockaddr_in a{};
    socklen_t l = sizeof a;
    ::getsockname(static_cast<UDPTransport&>(*s.transport).socket().fd(), reinterpret_cast<sockaddr*>(&a), &l);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), l) != 0) std::abort();
  }
  void drain() {
    static uint8_t sink[65536];
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
  }
};

// ---------------------------------------------------------------------------
// Sealing and opening

void BM_Seal(benchmark::State& state) {
  auto s = newSession(state.range(0));
  Bytes plain(size_t(state.range(1)), 0x42);
  perPacket pp{state};
  uint32_t seq = 1;
  for (auto _ : state) {
    auto sealed = s->encrypt(seq++, plain);
    benchmark::DoNotOptimize(sealed);
  }
  pp.finish(1, double(plain.size()));
}

void BM_Open(benchmark::State& state) {
  auto s = newSession(state.range(0));
  Bytes plain(size_t(state.range(1)), 0x42);
  Bytes sealed = *s->encrypt(7, plain);
  (void)s->decrypt(sealed);  // decryptBuf grows once, outside the timed loop
  perPacket pp{state};
  for (auto _ : state) {
    auto out = s->decrypt(sealed);
    if (!out) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  pp.finish(1, double(plain.size()));
}

void sealArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"aes0_chacha1", "bytes"});
  for (int c : {0, 1})
    for (int n : {64, 576, 1400, 9000}) b->Args({c, n});
}
BENCHMARK(BM_Seal)->Apply(sealArgs);
BENCHMARK(BM_Open)->Apply(sealArgs);

// ---------------------------------------------------------------------------
// Send path: what the batch writer does per flush (frame, seal, one datagram).

int noSendmmsg(int, mmsghdr*, unsigned int, int) {
  errno = ENOSYS;
  return -1;
}

// The session keeps each datagram within one frame of the tunnel MTU (1400
// here), so 12 x 1360 leaves as 12 datagrams: with way:2 in one segmented
// send (UDP_SEGMENT) where their sizes allow, with way:1 in one sendmmsg
// call, with way:0 one send per datagram.
void BM_SendIPv4Batch(benchmark::State& state) {
  auto s = newSession(0);
  loopbackPeer peer;
  peer.connectTo(*s);
  auto& udp = static_cast<UDPTransport&>(*s->transport);
  if (state.range(2) < 2) udp.useGSO = false;
  if (state.range(2) == 0) udp.sendmmsgCall = noSendmmsg;
  const size_t count = size_t(state.range(0)), size = size_t(state.range(1));
  std::vector<Bytes> pkts(count, packetOf(size));
  std::vector<std::span<const uint8_t>> views(pkts.begin(), pkts.end());
  if (!s->SendIPv4Batch(views)) state.SkipWithError("send failed");  // warm the send buffer
  perPacket pp{state};
  int n = 0;
  for (auto _ : state) {
    if (!s->SendIPv4Batch(views)) state.SkipWithError("send failed");
    if (++n % 64 == 0) peer.drain();
  }
  pp.finish(double(count), double(count * size));
}
BENCHMARK(BM_SendIPv4Batch)
    ->ArgNames({"pkts", "bytes", "way"})
    ->Args({1, 64, 2})
    ->Args({1, 1400, 2})
    ->Args({12, 64, 2})
    ->Args({12, 1360, 2})
    ->Args({12, 1360, 1})
    ->Args({12, 1360, 0})
    ->Args({12, 600, 2})
    ->Args({12, 600, 1});

// ---------------------------------------------------------------------------
// Receive path: 16 batch frames from the peer, read with ReadFrame (one
// recvmmsg per 16) and walked packet by packet. The time includes the peer's
// 16 send calls; the allocation count is the session's alone (the peer's
// sends allocate nothing in user space).

Bytes batchPayload(size_t count, size_t size) {
  Bytes b{uint8_t(count >> 8), uint8_t(count)};
  Bytes p = packetOf(size);
  for (size_t i = 0; i < count; ++i) {
    b.push_back(uint8_t(p.size() >> 8));
    b.push_back(uint8_t(p.size()));
    b.insert(b.end(), p.begin(), p.end());
  }
  return b;
}

void BM_ReadFrameBatch(benchmark::State& state) {
  auto s = newSession(0);
  loopbackPeer peer;
  peer.connectTo(*s);
  const size_t count = size_t(state.range(0)), size = size_t(state.range(1));
  Bytes plain{frameIPv4ReplyBatch};
  Bytes payload = batchPayload(count, size);
  plain.insert(plain.end(), payload.begin(), payload.end());
  Bytes sealed = *s->encrypt(1, plain);
  constexpr int kFrames = 16;
  auto feed = [&] {
    for (int i = 0; i < kFrames; ++i)
      if (::send(peer.fd, sealed.data(), sealed.size(), 0) < 0) std::abort();
  };
  feed();  // first reads set up the receive buffers
  for (int i = 0; i < kFrames; ++i) (void)s->ReadFrame();
  perPacket pp{state};
  size_t seen = 0;
  for (auto _ : state) {
    feed();
    for (int i = 0; i < kFrames; ++i) {
      auto f = s->ReadFrame();
      if (!f) {
        state.SkipWithError("read failed");
        break;
      }
      (void)ForEachIPv4BatchPacket(f->payload, [&](std::span<const uint8_t> p) -> Status {
        seen += p.size();
        return {};
      });
    }
  }
  benchmark::DoNotOptimize(seen);
  pp.finish(double(kFrames * count), double(kFrames * count * size));
}
BENCHMARK(BM_ReadFrameBatch)->ArgNames({"pkts", "bytes"})->Args({1, 1400})->Args({12, 64})->Args({12, 1360});

// ---------------------------------------------------------------------------
// Batch walk alone

void BM_BatchWalk(benchmark::State& state) {
  const size_t count = size_t(state.range(0)), size = size_t(state.range(1));
  Bytes payload = batchPayload(count, size);
  perPacket pp{state};
  for (auto _ : state) {
    size_t sum = 0;
    Status st = ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) -> Status {
      sum += p[0] + p.size();
      return {};
    });
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(st);
  }
  pp.finish(double(count), double(count * size));
}
BENCHMARK(BM_BatchWalk)->ArgNames({"pkts", "bytes"})->Args({12, 64})->Args({12, 1360})->Args({64, 64});

// ---------------------------------------------------------------------------
// Superframe reassembly: one sealed packet of `total` bytes in 1380-byte
// fragments, fed in order; each iteration completes one superframe.

void BM_SuperframeReassembly(benchmark::State& state) {
  SuperframeReassembler s(0x2A, systemClock());
  const size_t total = size_t(state.range(0)), frag = 1380;
  const size_t count = (total + frag - 1) / frag;
  Bytes body(total, 0x33);
  std::vector<Bytes> dgs(count);
  for (size_t i = 0; i < count; ++i) {
    size_t len = std::min(frag, total - i * frag);
    Bytes& d = dgs[i];
    d = {0, 0, 0, 0x2A, 'q', '7', 'S', 'F', 0, 0, 0, 0, uint8_t(i >> 8), uint8_t(i), uint8_t(count >> 8),
         uint8_t(count), uint8_t(total >> 24), uint8_t(total >> 16), uint8_t(total >> 8), uint8_t(total)};
    d.insert(d.end(), body.begin() + i * frag, body.begin() + i * frag + len);
  }
  perPacket pp{state};
  uint32_t id = 0;
  for (auto _ : state) {
    ++id;
    for (auto& d : dgs) {
      storeBE32(d.data() + 8, id);
      auto r = s.consume(d);
      if (!r) state.SkipWithError("reassembly failed");
      benchmark::DoNotOptimize(r);
    }
  }
  pp.finish(double(count), double(total));
}
BENCHMARK(BM_SuperframeReassembly)->ArgName("total")->Arg(24000)->Arg(65000);

// ---------------------------------------------------------------------------
// Upload hand-off: the TUN reader's packets through the pool and the upload
// queue (256) to the batch writer, on two threads, as in the data loop. Each
// iteration hands over one device read of 26 packets (a 64 KiB TCP
// super-packet cut at MTU 1400). mode 0: one pool and queue operation per
// packet; mode 1: per device read and per batch, as the loop does now.

void BM_UploadHandoff(benchmark::State& state) {
  const bool bulk = state.range(0) == 1;
  constexpr size_t kPerRead = 26, kBatch = 12;
  Channel<packetBuffer> upload(256);
  packetPool& pool = packetBufferPool();
  Bytes pkt = packetOf(1400);
  std::atomic<uint64_t> taken{0};
  std::thread writer([&] {
    std::vector<packetBuffer> batch;
    while (auto first = upload.recv()) {
      batch.push_back(std::move(*first));
      if (bulk) {
        upload.tryRecvWhile(batch, [&](const packetBuffer&) { return batch.size() < kBatch; });
      } else {
        while (batch.size() < kBatch) {
          auto next = upload.tryRecv();
          if (!next) break;
          batch.push_back(std::move(*next));
        }
      }
      taken.fetch_add(batch.size(), std::memory_order_relaxed);
      pool.putAll(batch);
      batch.clear();
    }
  });
  std::vector<packetBuffer> spare, ready;
  perPacket pp{state};
  for (auto _ : state) {
    if (bulk) {
      pool.getMany(spare, kPerRead);
      for (size_t i = 0; i < kPerRead; ++i) {
        ready.push_back(std::move(spare.back()));
        spare.pop_back();
        ready.back().assign(pkt);
      }
      upload.sendMany(std::span<packetBuffer>(ready), {}, 64);
      ready.clear();
    } else {
      for (size_t i = 0; i < kPerRead; ++i) {
        packetBuffer b = pool.get();
        b.assign(pkt);
        upload.send(std::move(b));
      }
    }
  }
  upload.close();
  writer.join();
  benchmark::DoNotOptimize(taken.load());
  pp.finish(double(kPerRead), double(kPerRead * pkt.size()));
}
BENCHMARK(BM_UploadHandoff)->ArgName("bulk")->Arg(0)->Arg(1)->UseRealTime();

// ---------------------------------------------------------------------------
// Per-packet inspection on the upstream and downstream paths

const Bytes kMSSOption{2, 4, 0x05, 0xB4, 1, 1, 4, 2};  // MSS 1460, NOP, NOP, SACK permitted

void BM_MSSClamp(benchmark::State& state) {
  const bool syn = state.range(0) == 1;
  Bytes pkt = syn ? tcpPacket(0, 0x02, kMSSOption) : packetOf(1400);
  Bytes work = pkt;
  perPacket pp{state};
  for (auto _ : state) {
    if (syn) std::memcpy(work.data(), pkt.data(), pkt.size());  // clamp it again every time
    clampTCPMSS(work.data(), work.size(), 1360);
    benchmark::DoNotOptimize(work.data());
  }
  pp.finish(1, double(pkt.size()));
}
BENCHMARK(BM_MSSClamp)->ArgName("syn")->Arg(0)->Arg(1);

// A DNS answer (UDP from port 53) for `name` with three A records.
Bytes dnsAnswer(const std::string& qname) {
  Bytes m{0x12, 0x34, 0x81, 0x80, 0, 1, 0, 3, 0, 0, 0, 0};
  size_t at = 0;
  while (at < qname.size()) {
    size_t dot = qname.find('.', at);
    if (dot == std::string::npos) dot = qname.size();
    m.push_back(uint8_t(dot - at));
    m.insert(m.end(), qname.begin() + at, qname.begin() + dot);
    at = dot + 1;
  }
  m.insert(m.end(), {0, 0, 1, 0, 1});
  for (uint8_t i = 1; i <= 3; ++i) m.insert(m.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 93, 184, 216, i});
  Bytes u{0, 53, 0x9C, 0x40, uint8_t((8 + m.size()) >> 8), uint8_t(8 + m.size()), 0, 0};
  u.insert(u.end(), m.begin(), m.end());
  return ipv4(17, u);
}

void BM_DNSAnswerRoutes(benchmark::State& state) {
  RoutingPolicy pol;
  pol.DirectDomains = {"direct.ru", "example.su", "shop.test"};
  pol.PrepareMatchers();
  Bytes pkt = state.range(0) == 0 ? packetOf(1400) : dnsAnswer(state.range(0) == 1 ? "www.direct.ru" : "example.com");
  perPacket pp{state};
  for (auto _ : state) {
    auto routes = pol.DirectIPv4RoutesFromDNS(pkt.data(), pkt.size());
    benchmark::DoNotOptimize(routes);
  }
  pp.finish(1, double(pkt.size()));
}
// 0: a TCP data packet (the common case), 1: an answer for a direct name, 2: for another name.
BENCHMARK(BM_DNSAnswerRoutes)->ArgName("kind")->Arg(0)->Arg(1)->Arg(2);

void BM_TorrentDetector(benchmark::State& state) {
  std::string hs = std::string("\x13") + "BitTorrent protocol" + std::string(8, '\0');
  Bytes pkt;
  if (state.range(0) == 0) {
    pkt = packetOf(1400);
  } else {
    pkt = tcpPacket(hs.size(), 0x18);
    std::memcpy(pkt.data() + 40, hs.data(), hs.size());
  }
  perPacket pp{state};
  for (auto _ : state) {
    auto m = torrentBypassMatchFromIPv4(pkt.data(), pkt.size());
    benchmark::DoNotOptimize(m);
  }
  pp.finish(1, double(pkt.size()));
}
// 0: a TCP data packet to 443 (the common case), 1: a BitTorrent handshake.
BENCHMARK(BM_TorrentDetector)->ArgName("handshake")->Arg(0)->Arg(1);

}  // namespace
}  // namespace q7
