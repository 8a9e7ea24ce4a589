// Micro-benchmarks of the flow router's per-packet and per-query work:
// classification, DNS rewriting, the server-name reader and the splitter.
// Each reports ns per call (the benchmark's time) and allocations per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/bytes.h"
#include "flow/dns_rewriter.h"
#include "flow/fakeip.h"
#include "flow/flow_router.h"
#include "flow/sni.h"
#include "flow/splitter.h"
#include "support/alloc_counter.h"

namespace q7::flow {
namespace {

// Mixes the entry spellings (bare name, leading dot, suffix:, regexp:, wildcard) with 200
// generated names, 205 in all, so lookups run against a populated list.
std::vector<std::string> policyEntries() {
  std::vector<std::string> d = {"ru", ".xn--p1ai", "suffix:su", "regexp:^(www\\.)?gosuslugi\\.", "*.yandex.net"};
  for (int i = 0; i < 200; ++i) d.push_back("site" + std::to_string(i) + ".example");
  return d;
}

// Builds a DNS query with one question. Each label is written after its length byte, so
// mail.yandex.ru becomes 4 mail 6 yandex 2 ru and then the closing 0. Names must come without a
// trailing dot, which would add a second zero byte, and with labels of at most 63 bytes.
std::vector<uint8_t> query(const std::string& name, uint16_t type) {
  std::vector<uint8_t> m = {0x12, 0x34, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    m.push_back(static_cast<uint8_t>(dot - start));
    m.insert(m.end(), name.begin() + static_cast<long>(start), name.begin() + static_cast<long>(dot));
    // After the last label dot equals name.size(), so start passes the end and the loop stops.
    start = dot + 1;
  }
  m.push_back(0);
  appendBE16(m, type);
  appendBE16(m, 1);
  return m;
}

std::vector<uint8_t> hello(const std::string& host) {
  std::vector<uint8_t> ext = {0, 0};
  // The extension body is list length (2), name type (1), name length (2) and the host; the list
  // length on the next line leaves out its own two bytes. A 19-byte host gives 24 and 22.
  appendBE16(ext, static_cast<uint16_t>(host.size() + 5));
  appendBE16(ext, static_cast<uint16_t>(host.size() + 3));
  ext.push_back(0);
  appendBE16(ext, static_cast<uint16_t>(host.size()));
  ext.insert(ext.end(), host.begin(), host.end());
  std::vector<uint8_t> h = {3, 3};
  h.insert(h.end(), 32, 7);
  h.push_back(0);
  appendBE16(h, 2);
  h.insert(h.end(), {0x13, 0x01, 1, 0});
  appendBE16(h, static_cast<uint16_t>(ext.size()));
  h.insert(h.end(), ext.begin(), ext.end());
  std::vector<uint8_t> rec = {22, 3, 1};
  appendBE16(rec, static_cast<uint16_t>(h.size() + 4));
  // The handshake length has three bytes and the top one is fixed at 0, so the body must stay
  // below 65536 bytes.
  rec.insert(rec.end(), {1, 0, static_cast<uint8_t>(h.size() >> 8), static_cast<uint8_t>(h.size())});
  rec.insert(rec.end(), h.begin(), h.end());
  return rec;
}

// Times f and divides the allocations made meanwhile by the iteration count. Callers finish their
// setup first, so it is not counted.
template <typename F>
void run(benchmark::State& state, F&& f) {
  uint64_t before = q7bench::allocationCount();
  for (auto _ : state) f();
  state.counters["allocs/call"] =
      benchmark::Counter(static_cast<double>(q7bench::allocationCount() - before) / static_cast<double>(state.iterations()));
}

void BM_ClassifyDirect(benchmark::State& state) {
  Classifier c = NewClassifier(policyEntries(), {"proxy.ru"});
  run(state, [&] { benchmark::DoNotOptimize(c.Classify("mail.yandex.ru")); });
}
BENCHMARK(BM_ClassifyDirect);

void BM_ClassifyMiss(benchmark::State& state) {
  Classifier c = NewClassifier(policyEntries(), {"proxy.ru"});
  run(state, [&] { benchmark::DoNotOptimize(c.Classify("www.google.com")); });
}
BENCHMARK(BM_ClassifyMiss);

void BM_RewriteA(benchmark::State& state) {
  auto pool = *NewFakeIP("198.18.0.0/15", std::chrono::hours(24));
  Classifier c = NewClassifier(policyEntries(), {});
  auto rw = NewDNSRewriter(pool, &c);
  auto q = query("mail.yandex.ru", 1);
  run(state, [&] { benchmark::DoNotOptimize(rw->Rewrite(q)); });
}
BENCHMARK(BM_RewriteA);

// Asks only whether the query would be handled, for a name that no policy entry covers.
void BM_HandlesMiss(benchmark::State& state) {
  auto pool = *NewFakeIP("198.18.0.0/15", std::chrono::hours(24));
  Classifier c = NewClassifier(policyEntries(), {});
  auto rw = NewDNSRewriter(pool, &c);
  auto q = query("www.google.com", 1);
  run(state, [&] { benchmark::DoNotOptimize(rw->Handles(q)); });
}
BENCHMARK(BM_HandlesMiss);

void BM_SNI(benchmark::State& state) {
  auto h = hello("www.example-shop.ru");
  run(state, [&] { benchmark::DoNotOptimize(SNIFromClientHello(h)); });
}
BENCHMARK(BM_SNI);

// A packet of a known, passed flow: the per-packet cost on the tunnel path.
void BM_SplitterKnownFlow(benchmark::State& state) {
  auto pool = *NewFakeIP("198.18.0.0/15", std::chrono::hours(24));
  auto engine = NewEngine(NewClassifier({"ru"}, {}), pool);
  Splitter s(nullptr, engine, nullptr);
  std::vector<uint8_t> p(60, 0);
  p[0] = 0x45;
  p[9] = 6;
  p[12] = 192, p[13] = 168, p[15] = 2;
  p[16] = 93, p[17] = 184, p[19] = 34;
  storeBE16(p.data() + 20, 50000);
  storeBE16(p.data() + 22, 443);
  s.Classify(p);
  run(state, [&] { benchmark::DoNotOptimize(s.Classify(p)); });
}
BENCHMARK(BM_SplitterKnownFlow);

}  // namespace
}  // namespace q7::flow
