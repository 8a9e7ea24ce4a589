// Per-acknowledgement cost of the BBR sender: a steady flow of 1280-byte
// packets, each acknowledged one RTT later in its own congestion event,
// with pacing checks before each send as the connection makes them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "quic/congestion/bbr_sender.h"
#include "support/alloc_counter.h"

using namespace q7::quic;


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
  uint64_t allocsBefore = q7bench::allocationCount();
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
      double(q7bench::allocationCount() - allocsBefore) / double(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_BbrSendAndAck)->Arg(32)->Arg(4000);
