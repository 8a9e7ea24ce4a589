// A small fuzzing engine for GCC builds, linked with one target that defines
// the libFuzzer entry point. It exists because libFuzzer proper is out of
// reach here: libFuzzer comes with clang, and Debian's clang 14 cannot
// compile libstdc++ 12's <expected>, which every parser of this program
// returns its results through. It runs the seed corpus, then mutated inputs
// (bit flips, inserts, deletes, splices, interesting values, dictionary
// tokens) from a fixed seed for a number of seconds or runs. When the code
// is built with -fsanitize-coverage=trace-pc (see coverage.cpp), inputs that
// reach new edges join the corpus; without it the search is blind but still
// useful. On a crash (sanitizer report, signal, failed invariant, hang) the
// input is printed as hex and saved as an artifact, and the exit status is
// non-zero.
//
//   fuzz_<name> [-seconds=N] [-runs=N] [-seed=N] [-max_len=N] [-timeout=N]
//               [-dict=FILE] [-artifact_prefix=PATH] [CORPUS_DIR... | FILE...]
//
// Files given on the command line are run once each and nothing else (to
// replay a crash). Without corpus directories the target's own seed folder
// under fuzz/corpus/ is used.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/file_util.h"
#include "fuzz_target.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

// Sanitizer defaults for every fuzz binary: stop at the first undefined
// behaviour report so it counts as a crash (abort: the handler below prints
// the input; the undefined-behaviour runtime keeps its own death callbacks).
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:abort_on_error=1:print_stacktrace=1"; }
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=0:max_allocation_size_mb=2048"; }

// Edge counters filled by the coverage callback (coverage.cpp); weak so the
// driver also links without instrumentation.
extern "C" uint8_t* q7fuzz_coverage_map(size_t* size) __attribute__((weak));

// Which target this is, from a small file generated per target
// (fuzz/CMakeLists.txt), so that the driver itself is compiled once.
extern "C" const char q7fuzz_target_name[];
extern "C" const char q7fuzz_corpus_dir[];
extern "C" const char q7fuzz_dict_path[];

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// --- crash reporting (signal-safe: plain writes, no allocation) ---

std::atomic<const uint8_t*> g_input{nullptr};
std::atomic<size_t> g_inputSize{0};
std::atomic<bool> g_inRun{false};
std::atomic<int64_t> g_runStartMs{0};
std::atomic<bool> g_reported{false};
char g_artifactPrefix[512] = "./";

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}
void writeStr(int fd, const char* s) { writeAll(fd, s, std::strlen(s)); }

void writeDec(int fd, uint64_t v) {
  char buf[24];
  char* e = buf + sizeof buf;
  char* p = e;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  writeAll(fd, p, size_t(e - p));
}

// FNV-1a of the input, for the artifact's name.
uint64_t inputHash(const uint8_t* d, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ d[i]) * 1099511628211ull;
  return h;
}

void reportCrash(const char* why) {
  if (g_reported.exchange(true)) return;
  writeStr(2, "\n==");
  writeStr(2, q7fuzz_target_name);
  writeStr(2, "== ");
  writeStr(2, why);
  writeStr(2, "\n");
  if (!g_inRun.load()) {
    writeStr(2, "==");
    writeStr(2, q7fuzz_target_name);
    writeStr(2, "== no input was running\n");
    return;
  }
  const uint8_t* d = g_input.load();
  size_t n = g_inputSize.load();
  static const char kHex[] = "0123456789abcdef";
  writeStr(2, "==");
  writeStr(2, q7fuzz_target_name);
  writeStr(2, "== crashing input (");
  writeDec(2, n);
  writeStr(2, " bytes, hex):\n");
  char line[128];
  for (size_t i = 0; i < n;) {
    size_t k = 0;
    for (; k < 64 && i < n; ++i) {
      line[k++] = kHex[d[i] >> 4];
      line[k++] = kHex[d[i] & 15];
    }
    line[k++] = '\n';
    writeAll(2, line, k);
  }
  if (n == 0) writeStr(2, "(empty)\n");

  char path[600];
  size_t plen = std::strlen(g_artifactPrefix);
  std::memcpy(path, g_artifactPrefix, plen);
  const char kCrash[] = "crash-";
  std::memcpy(path + plen, kCrash, sizeof kCrash - 1);
  plen += sizeof kCrash - 1;
  uint64_t h = inputHash(d, n);
  for (int s = 60; s >= 0; s -= 4) path[plen++] = kHex[(h >> s) & 15];
  path[plen] = '\0';
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    writeAll(fd, reinterpret_cast<const char*>(d), n);
    ::close(fd);
    writeStr(2, "==");
    writeStr(2, q7fuzz_target_name);
    writeStr(2, "== input saved to ");
    writeStr(2, path);
    writeStr(2, "\n");
  }
}

void onDeath() { reportCrash("sanitizer report"); }

void onSignal(int sig) {
  reportCrash(sig == SIGABRT ? "abort" : sig == SIGSEGV ? "segmentation fault" : "fatal signal");
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void installHandlers() {
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(onDeath);
  // Keep handlers a sanitizer installed; take the signals nobody handles.
  for (int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) {
    struct sigaction old{};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler != SIG_DFL) continue;
    if ((old.sa_flags & SA_SIGINFO) && old.sa_sigaction != nullptr) continue;
    struct sigaction sa{};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- one execution ---

void runOne(const Bytes& in) {
  // An exact-size heap copy, so reads one byte past the end are caught.
  auto* buf = static_cast<uint8_t*>(std::malloc(in.empty() ? 1 : in.size()));
  if (!in.empty()) std::memcpy(buf, in.data(), in.size());
  g_input.store(buf);
  g_inputSize.store(in.size());
  g_runStartMs.store(nowMs());
  g_inRun.store(true);
  LLVMFuzzerTestOneInput(buf, in.size());
  g_inRun.store(false);
  g_runStartMs.store(0);
  std::free(buf);
}

// --- coverage feedback ---

class Coverage {
 public:
  Coverage() {
    if (q7fuzz_coverage_map) {
      map_ = q7fuzz_coverage_map(&size_);
      seen_.assign(size_, 0);
    }
  }
  bool enabled() const { return map_ != nullptr; }
  void reset() {
    if (map_) std::memset(map_, 0, size_);
  }
  // Folds the last run's counters into the seen set; true when anything new showed up.
  bool collect() {
    if (!map_) return false;
    bool fresh = false;
    for (size_t i = 0; i < size_; i += 8) {
      uint64_t w;
      std::memcpy(&w, map_ + i, 8);
      if (w == 0) continue;
      for (size_t j = i; j < i + 8; ++j) {
        uint8_t c = map_[j];
        if (c == 0) continue;
        map_[j] = 0;
        uint8_t b = bucket(c);
        if ((seen_[j] & b) == 0) {
          if (seen_[j] == 0) ++edges_;
          seen_[j] |= b;
          fresh = true;
        }
      }
    }
    return fresh;
  }
  size_t edges() const { return edges_; }

 private:
  static uint8_t bucket(uint8_t c) {
    if (c <= 3) return uint8_t(1u << (c - 1));  // 1, 2, 3
    if (c <= 7) return 8;
    if (c <= 15) return 16;
    if (c <= 31) return 32;
    if (c <= 127) return 64;
    return 128;
  }
  uint8_t* map_ = nullptr;
  size_t size_ = 0;
  std::vector<uint8_t> seen_;
  size_t edges_ = 0;
};

// --- mutations ---

class Mutator {
 public:
  Mutator(uint64_t seed, size_t maxLen, const std::vector<Bytes>& corpus, const std::vector<Bytes>& dict)
      : rng_(seed), maxLen_(maxLen), corpus_(corpus), dict_(dict) {}

  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  Bytes next() {
    Bytes d = corpus_[below(corpus_.size())];
    int steps = 1 << below(4);
    for (int i = 0; i < steps; ++i) mutateOnce(d);
    if (d.size() > maxLen_) d.resize(maxLen_);
    return d;
  }

 private:
  size_t pos(const Bytes& d) { return below(d.size()); }
  size_t posIncl(const Bytes& d) { return below(d.size() + 1); }

  void put(Bytes& d, size_t at, uint64_t v, int width, bool bigEndian) {
    if (d.size() < size_t(width)) return;
    at = std::min(at, d.size() - width);
    for (int i = 0; i < width; ++i) {
      int shift = bigEndian ? 8 * (width - 1 - i) : 8 * i;
      d[at + i] = uint8_t(v >> shift);
    }
  }

  void mutateOnce(Bytes& d) {
    static constexpr uint8_t k8[] = {0, 1, 0x10, 0x20, 0x3f, 0x40, 0x7f, 0x80, 0xc0, 0xfe, 0xff};
    static constexpr uint16_t k16[] = {0, 1, 2, 0x7f, 0x80, 0xff, 0x100, 0x3fff, 0x4000, 0x7fff, 0x8000, 0xfffe, 0xffff};
    static constexpr uint32_t k32[] = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0x10000, 0x40000, 0x40001, 0xffff};
    switch (below(dict_.empty() ? 14 : 16)) {
      case 0:  // bit flip
        if (!d.empty()) d[pos(d)] ^= uint8_t(1u << below(8));
        break;
      case 1:  // random byte
        if (!d.empty()) d[pos(d)] = uint8_t(rng_());
        break;
      case 2: {  // insert random bytes
        size_t n = 1 + below(4), at = posIncl(d);
        Bytes ins(n);
        for (auto& b : ins) b = uint8_t(rng_());
        d.insert(d.begin() + long(at), ins.begin(), ins.end());
        break;
      }
      case 3: {  // delete a range
        if (d.empty()) break;
        size_t at = pos(d), n = 1 + below(std::min<size_t>(16, d.size() - at));
        d.erase(d.begin() + long(at), d.begin() + long(at + n));
        break;
      }
      case 4:
        if (!d.empty()) d[pos(d)] = k8[below(std::size(k8))];
        break;
      case 5:
        put(d, pos(d), k16[below(std::size(k16))], 2, below(4) != 0);  // wire integers are big-endian
        break;
      case 6:
        put(d, pos(d), k32[below(std::size(k32))], 4, below(4) != 0);
        break;
      case 7:  // small arithmetic on a byte
        if (!d.empty()) d[pos(d)] += uint8_t(int(below(35)) - 17);
        break;
      case 8: {  // small arithmetic on a big-endian 16-bit value
        if (d.size() < 2) break;
        size_t at = below(d.size() - 1);
        uint16_t v = q7::loadBE16(&d[at]);
        v = uint16_t(v + int(below(35)) - 17);
        put(d, at, v, 2, true);
        break;
      }
      case 9: {  // copy a chunk over another place
        if (d.size() < 2) break;
        size_t from = pos(d), to = pos(d), n = 1 + below(std::min(d.size() - from, d.size() - to));
        std::memmove(d.data() + to, d.data() + from, n);
        break;
      }
      case 10: {  // insert a copy of a chunk
        if (d.empty()) break;
        size_t from = pos(d), n = 1 + below(std::min<size_t>(64, d.size() - from)), to = posIncl(d);
        Bytes chunk(d.begin() + long(from), d.begin() + long(from + n));
        d.insert(d.begin() + long(to), chunk.begin(), chunk.end());
        break;
      }
      case 11: {  // splice with another corpus entry
        const Bytes& o = corpus_[below(corpus_.size())];
        size_t cut = posIncl(d), from = below(o.size() + 1);
        d.resize(cut);
        d.insert(d.end(), o.begin() + long(from), o.end());
        break;
      }
      case 12: {  // shuffle a few bytes
        if (d.size() < 2) break;
        size_t at = pos(d), n = std::min<size_t>(1 + below(8), d.size() - at);
        std::shuffle(d.begin() + long(at), d.begin() + long(at + n), rng_);
        break;
      }
      case 13:  // truncate
        d.resize(posIncl(d));
        break;
      case 14: {  // insert a dictionary token
        const Bytes& t = dict_[below(dict_.size())];
        d.insert(d.begin() + long(posIncl(d)), t.begin(), t.end());
        break;
      }
      case 15: {  // overwrite with a dictionary token
        const Bytes& t = dict_[below(dict_.size())];
        if (t.size() > d.size()) break;
        std::memcpy(d.data() + below(d.size() - t.size() + 1), t.data(), t.size());
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  size_t maxLen_;
  const std::vector<Bytes>& corpus_;
  const std::vector<Bytes>& dict_;
};

// --- inputs ---

Bytes readBytes(const fs::path& p) {
  std::string text = q7::readFile(p.string()).value_or("");
  return Bytes(text.begin(), text.end());
}

// Dictionary in the libFuzzer/AFL format: one "token" per line (name= allowed,
// \xNN, \\ and \" escapes); other lines ignored.
std::vector<Bytes> readDict(const std::string& path) {
  std::vector<Bytes> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    size_t q = line.find('"');
    size_t e = line.rfind('"');
    if (line.empty() || line[0] == '#' || q == std::string::npos || e <= q) continue;
    Bytes tok;
    for (size_t i = q + 1; i < e; ++i) {
      if (line[i] == '\\' && i + 1 < e) {
        if (line[i + 1] == 'x' && i + 3 < e) {
          unsigned v = 0;
          std::from_chars(line.data() + i + 2, line.data() + i + 4, v, 16);
          tok.push_back(uint8_t(v));
          i += 3;
        } else {
          tok.push_back(uint8_t(line[i + 1]));
          ++i;
        }
      } else {
        tok.push_back(uint8_t(line[i]));
      }
    }
    if (!tok.empty()) out.push_back(std::move(tok));
  }
  return out;
}

bool parseNum(const std::string& arg, const char* name, double& out) {
  std::string prefix = std::string("-") + name + "=";
  if (!arg.starts_with(prefix)) return false;
  out = std::strtod(arg.c_str() + prefix.size(), nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = -1, runs = 0, seed = 1, maxLen = 4096, timeout = 30;
  std::string dictPath = q7fuzz_dict_path;
  std::vector<std::string> dirs, files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (parseNum(a, "seconds", seconds) || parseNum(a, "max_total_time", seconds) || parseNum(a, "runs", runs) ||
        parseNum(a, "seed", seed) || parseNum(a, "max_len", maxLen) || parseNum(a, "timeout", timeout))
      continue;
    if (a.starts_with("-dict=")) {
      dictPath = a.substr(6);
    } else if (a.starts_with("-artifact_prefix=")) {
      std::string p = a.substr(17);
      std::snprintf(g_artifactPrefix, sizeof g_artifactPrefix, "%s", p.c_str());
    } else if (a.starts_with("-")) {
      std::fprintf(stderr, "%s: unknown option %s\n", argv[0], a.c_str());
      return 2;
    } else if (fs::is_directory(a)) {
      dirs.push_back(a);
    } else if (fs::exists(a)) {
      files.push_back(a);
    } else {
      std::fprintf(stderr, "%s: no such file or directory: %s\n", argv[0], a.c_str());
      return 2;
    }
  }
  installHandlers();

  if (!files.empty()) {  // replay
    for (const auto& f : files) {
      std::fprintf(stderr, "running %s\n", f.c_str());
      runOne(readBytes(f));
    }
    std::fprintf(stderr, "%zu input(s) ran without a crash\n", files.size());
    return 0;
  }

  if (dirs.empty() && std::string_view(q7fuzz_corpus_dir).size() > 0 && fs::is_directory(q7fuzz_corpus_dir))
    dirs.push_back(q7fuzz_corpus_dir);
  std::vector<Bytes> dict;
  if (!dictPath.empty() && fs::exists(dictPath)) dict = readDict(dictPath);

  std::jthread watchdog([timeout](std::stop_token st) {
    const int64_t limit = int64_t(timeout * 1000);
    while (!st.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      int64_t start = g_runStartMs.load();
      if (start != 0 && g_inRun.load() && nowMs() - start > limit) {
        reportCrash("timeout: one input ran too long");
        std::_Exit(3);
      }
    }
  });

  Coverage cov;
  std::vector<Bytes> corpus;
  std::vector<fs::path> seeds;
  for (const auto& d : dirs)
    for (const auto& e : fs::recursive_directory_iterator(d))
      if (e.is_regular_file()) seeds.push_back(e.path());
  std::sort(seeds.begin(), seeds.end());
  for (const auto& p : seeds) {
    Bytes in = readBytes(p);
    cov.reset();
    runOne(in);
    cov.collect();
    corpus.push_back(std::move(in));
  }
  const size_t seedCount = corpus.size();
  if (corpus.empty()) corpus.emplace_back();

  if (seconds < 0 && runs <= 0) seconds = 20;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(); };
  Mutator mut(uint64_t(seed), size_t(maxLen), corpus, dict);
  uint64_t n = 0;
  double nextStatus = 10;
  constexpr size_t kMaxCorpus = 20000;
  for (;;) {
    if (runs > 0 && double(n) >= runs) break;
    if (seconds >= 0 && (n & 63) == 0 && elapsed() >= seconds) break;
    Bytes in = mut.next();
    runOne(in);
    ++n;
    if (cov.collect() && corpus.size() < kMaxCorpus) corpus.push_back(std::move(in));
    if ((n & 255) == 0 && elapsed() >= nextStatus) {
      std::fprintf(stderr, "%s: %.0fs %llu runs, %zu edges, corpus %zu\n", q7fuzz_target_name, elapsed(),
                   static_cast<unsigned long long>(n), cov.edges(), corpus.size());
      nextStatus += 10;
    }
  }
  watchdog.request_stop();
  double t = elapsed();
  std::fprintf(stderr, "%s: done, %llu runs in %.1fs (%.0f/s), %zu seeds, corpus %zu, %s\n", q7fuzz_target_name,
               static_cast<unsigned long long>(n), t, t > 0 ? double(n) / t : 0.0, seedCount, corpus.size(),
               cov.enabled() ? (std::to_string(cov.edges()) + " edges").c_str() : "no coverage feedback");
  return 0;
}
