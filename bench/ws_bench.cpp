// Micro-benchmarks of the WebSocket carrier, through the real code over an
// in-memory connection (no TLS, no sockets):
//   encode: WSClientConn::write, one masked binary message per call;
//   send: WSDataTransport::send, a sealed packet as its length prefix and the
//     packet, two messages in one write;
//   decode: WSDataTransport::recv and recvBuffered over server messages that
//     arrive in 16 KiB pieces (as TLS records do), two messages per packet,
//     unmasked (arg 0) or masked (arg 1).
// Each reports ns_per_frame (per call or per packet) and allocs_per_frame:
// this program replaces the global operator new and counts every allocation
// made inside the timed loop.
//
//   build/bench/ws_bench            (or bash bench/run-micro.sh)
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/bytes.h"
#include "protocol/ws_client.h"
#include "support/alloc_counter.h"

namespace q7 {
namespace {

// Discards what is written.
class Sink final : public DataStream {
 public:
  Result<size_t> read(uint8_t*, size_t) override { return fail(Error("EOF", ErrorKind::EndOfStream)); }
  Result<size_t> write(const uint8_t*, size_t n) override { return n; }
  void setDeadline(SteadyTime) override {}
  Status close() override { return {}; }
};

// Hands out `wire` over and over in pieces of at most 16 KiB; all of it is
// always available at once.
class Source final : public DataStream {
 public:
  explicit Source(std::vector<uint8_t> wire) : wire_(std::move(wire)) {}
  Result<size_t> read(uint8_t* buf, size_t n) override { return take(buf, n); }
  size_t readNoWait(uint8_t* buf, size_t n) override { return take(buf, n); }
  Result<size_t> write(const uint8_t*, size_t n) override { return n; }
  void setDeadline(SteadyTime) override {}
  Status close() override { return {}; }

 private:
  size_t take(uint8_t* buf, size_t n) {
    size_t k = std::min({n, size_t(16384), wire_.size() - pos_});
    std::memcpy(buf, wire_.data() + pos_, k);
    pos_ = (pos_ + k) % wire_.size();
    return k;
  }
  std::vector<uint8_t> wire_;
  size_t pos_ = 0;
};

void report(benchmark::State& state, uint64_t allocs0, double framesPerIter, size_t bytesPerIter) {
  double frames = double(state.iterations()) * framesPerIter;
  state.counters["allocs_per_frame"] = double(q7bench::allocationCount() - allocs0) / frames;
  state.counters["ns_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytesPerIter));
}

void BM_WSEncode(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  WSClientConn c(std::make_unique<Sink>(), {});
  std::vector<uint8_t> payload(n, 0x5A);
  (void)c.write(payload.data(), n);  // the write buffer grows once
  uint64_t a0 = q7bench::allocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(c.write(payload.data(), n));
  report(state, a0, 1, n);
}
BENCHMARK(BM_WSEncode)->Arg(4)->Arg(1400)->Arg(16384);

void BM_WSDataSend(benchmark::State& state) {
  size_t n = size_t(state.range(0));
  WSDataTransport t(std::make_unique<WSClientConn>(std::make_unique<Sink>(), std::vector<uint8_t>{}));
  std::vector<uint8_t> packet(n, 0x5A);
  (void)t.send({packet, 0});
  uint64_t a0 = q7bench::allocationCount();
  for (auto _ : state) benchmark::DoNotOptimize(t.send({packet, 0}));
  report(state, a0, 1, n);
}
BENCHMARK(BM_WSDataSend)->Arg(100)->Arg(1432);

void BM_WSDecode(benchmark::State& state) {
  bool masked = state.range(0) != 0;
  constexpr size_t kPacket = 1432, kPackets = 64;
  std::vector<uint8_t> wire, packet(kPacket, 0x33);
  auto frame = [&](std::span<const uint8_t> p) {
    size_t h = wire.size();
    wire.push_back(0x82);
    if (p.size() <= 125) {
      wire.push_back(uint8_t(p.size()));
    } else {
      wire.push_back(126);
      wire.push_back(uint8_t(p.size() >> 8));
      wire.push_back(uint8_t(p.size()));
    }
    const uint8_t key[4] = {1, 2, 3, 4};
    if (masked) {
      wire[h + 1] |= 0x80;
      wire.insert(wire.end(), key, key + 4);
    }
    size_t at = wire.size();
    wire.resize(at + p.size());
    if (masked)
      wsMaskCopy(wire.data() + at, p.data(), p.size(), key, 0);
    else
      std::memcpy(wire.data() + at, p.data(), p.size());
  };
  for (size_t i = 0; i < kPackets; ++i) {
    uint8_t prefix[4];
    storeBE32(prefix, kPacket);
    frame(prefix);
    frame(packet);
  }
  WSDataTransport t(std::make_unique<WSClientConn>(std::make_unique<Source>(std::move(wire)), std::vector<uint8_t>{}));
  (void)t.recv();
  uint64_t a0 = q7bench::allocationCount();
  size_t packets = 0;
  for (auto _ : state) {
    auto f = t.recv();
    if (!f) state.SkipWithError("recv failed");
    ++packets;
    for (;;) {
      auto b = t.recvBuffered();
      if (!b || !*b) break;
      ++packets;
    }
  }
  double perIter = double(packets) / double(state.iterations());
  report(state, a0, perIter, size_t(perIter * kPacket));
}
BENCHMARK(BM_WSDecode)->Arg(0)->Arg(1);

}  // namespace
}  // namespace q7
