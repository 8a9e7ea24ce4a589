// Per-acknowledgement cost of the BBR sender: a steady flow of 1280-byte
// packets, each acknowledged one RTT later in its own congestion event,
// with pacing checks before each send as the connection makes them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "quic/congestion/bbr_sender.h"

using namespace q7::quic;

// (GCC cannot see that these replace the global pair.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Counts heap allocations so the benchmark can show that the steady state
// allocates nothing per acknowledgement.
static std::atomic<uint64_t> gAllocations{0};
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

static void BM_BbrSendAndAck(benchmark::State& state) {
  ManualMonotonicClock clock;
  auto bbr = newBbrSender(clock, 1280, 32 * 1280, 20000 * 1280, "");
  const int64_t inFlightPackets = state.range(0);
  const Duration interval = std::chrono::microseconds(100);  // ~100 Mbit/s
  Time now = clock.now();
  PacketNumber pn = 0;
  std::vector<AckedPacketInfo> acked(1);
  for (; pn < inFlightPackets; ++pn) {
    bbr->OnPacketSent(now, ByteCount(pn * 1280), pn, 1280, true);
    now += interval;
  }
  // Warm up past the sent-packet ring's growth.
  for (int i = 0; i < 10000; ++i) {
    ByteCount inFlight = ByteCount(inFlightPackets * 1280);
    acked[0] = {pn - inFlightPackets, 1280, now};
    bbr->OnCongestionEventEx(inFlight, now, acked, {});
    bbr->OnPacketSent(now, inFlight - 1280, pn, 1280, true);
    ++pn;
    now += interval;
  }
  uint64_t allocsBefore = gAllocations.load();
  for (auto _ : state) {
    ByteCount inFlight = ByteCount(inFlightPackets * 1280);
    acked[0] = {pn - inFlightPackets, 1280, now};
    bbr->OnCongestionEventEx(inFlight, now, acked, {});
    benchmark::DoNotOptimize(bbr->CanSend(inFlight - 1280));
    benchmark::DoNotOptimize(bbr->HasPacingBudget(now));
    benchmark::DoNotOptimize(bbr->TimeUntilSend(inFlight - 1280));
    bbr->OnPacketSent(now, inFlight - 1280, pn, 1280, true);
    ++pn;
    now += interval;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_ack"] =
      double(gAllocations.load() - allocsBefore) / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_BbrSendAndAck)->Arg(32)->Arg(4000);
