// Throughput of reads and writes through a real TUN device, with and without
// the virtio-net header and segmentation offloads.
//
//   sudo build/bench/tun_throughput [seconds-per-test]
//
// Each measurement runs in a forked child inside a fresh network namespace:
// LinuxTun "q7" holds 10.9.0.1 with 10.9.0.0/24 routed into it.
//  - tcpN: N TCP streams from 10.9.0.1 to 10.9.0.2, turned around by a
//    reflector thread that reads a batch, swaps the addresses and writes the
//    batch back; both directions cross Read and Write (as upload and download
//    do in the tunnel).
//  - udp-read: one socket sends 1352-byte datagrams into the device; a reader
//    only reads (the device's side of upload).
//  - udp-gso-read: the same with 64 KiB UDP_SEGMENT sends, the shape of
//    traffic the kernel has already merged (a router forwarding GRO'd flows).
// Reported: payload goodput, CPU seconds (user+system of the whole child,
// which includes the kernel work done in its system calls) per GB, and how
// many packets one device read call returned on average.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/linux_tun.h"

#ifndef UDP_SEGMENT
// Linux's value for the option, for C library headers that do not define it.
#define UDP_SEGMENT 103
#endif

using namespace q7;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kMTU = 1380;

struct Mode {
  const char* name;
  LinuxTunOptions opts;
};

// The child sends this struct to its parent through a pipe as raw bytes, so it must stay trivially
// copyable: no strings, vectors or pointers.
struct Outcome {
  double gbps = 0;
  double cpuPerGB = 0;
  double pktsPerRead = 0;
  uint64_t superPackets = 0, coalesced = 0;
};

// RUSAGE_SELF sums all threads of this process, so traffic generators and device readers are both
// included.
double cpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

sockaddr_in addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

// Prints errno, so the checked call must be the last one that could change it. It leaves through
// _exit, which skips the exit handlers and stdio buffers inherited from the parent; the non-zero
// status makes inChild report the failure.
void must(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "tun_throughput: %s: %s\n", what, std::strerror(errno));
    _exit(2);
  }
}

// The namespace is entered first, so the device, address and route all land inside it and go away
// with the child. This must run before any thread starts, because unshare moves only the calling
// thread and later threads inherit its namespace.
std::unique_ptr<LinuxTun> setUp(const LinuxTunOptions& opts) {
  must(unshare(CLONE_NEWNET) == 0, "unshare");
  auto dev = LinuxTun::Create("q7", kMTU, opts);
  if (!dev) {
    std::fprintf(stderr, "tun_throughput: %s\n", dev.error().message().c_str());
    _exit(2);
  }
  must(std::system("ip link set lo up && ip addr add 10.9.0.1/32 dev q7 && ip link set q7 up && "
                   "ip route add 10.9.0.0/24 dev q7") == 0,
       "ip");
  return std::move(*dev);
}

// Read buffers with their span views. The spans point into store, so a copied Bufs would still
// refer to the original's memory, and store must not be resized.
struct Bufs {
  std::vector<std::vector<uint8_t>> store;
  std::vector<std::span<uint8_t>> spans;
  std::vector<size_t> sizes;
  explicit Bufs(size_t n) : store(n, std::vector<uint8_t>(kMTU + 256 + kTunHeadroom)), sizes(n) {
    for (auto& s : store) spans.emplace_back(s);
  }
};

// Runs until Read or Write fails; tcpStreams ends it by closing the device.
void reflect(LinuxTun& tun) {
  Bufs b(static_cast<size_t>(tun.BatchSize()));
  std::vector<std::span<uint8_t>> out;
  while (true) {
    auto n = tun.Read(b.spans, b.sizes, kTunHeadroom);
    if (!n) return;
    out.clear();
    for (size_t i = 0; i < *n; ++i) {
      uint8_t* p = b.store[i].data() + kTunHeadroom;
      if (p[0] >> 4 != 4) continue;
      uint8_t t[4];
      std::memcpy(t, p + 12, 4);
      std::memcpy(p + 12, p + 16, 4);
      std::memcpy(p + 16, t, 4);
      out.emplace_back(b.store[i].data(), kTunHeadroom + b.sizes[i]);
    }
    if (!out.empty() && !tun.Write(out, kTunHeadroom)) return;
  }
}

// Counts received bytes between the start and the end of the measuring window.
struct Window {
  std::atomic<uint64_t> bytes{0};
  std::atomic<bool> stop{false};
};

// Sleeps while the other threads move the traffic, and reports differences between two snapshots,
// so the connection setup and warm-up do not count.
Outcome measure(LinuxTun& tun, Window& w, double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm up
  const uint64_t b0 = w.bytes.load();
  const double c0 = cpuSeconds();
  const auto t0 = SteadyClock::now();
  const auto k0 = tun.counters();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const uint64_t b1 = w.bytes.load();
  const double c1 = cpuSeconds();
  const double dt = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  const auto k1 = tun.counters();
  Outcome o;
  const double gb = (b1 - b0) / 1e9;
  // Bytes become gigabits per second: 5e9 bytes in 4 s are 5 GB, times 8, over 4, or 10.
  o.gbps = gb * 8 / dt;
  o.cpuPerGB = gb > 0 ? (c1 - c0) / gb : 0;
  const double calls = double(k1.readCalls - k0.readCalls);
  o.pktsPerRead = calls > 0 ? double(k1.packetsOut - k0.packetsOut) / calls : 0;
  o.superPackets = k1.superPackets - k0.superPackets;
  o.coalesced = k1.coalescedWrites - k0.coalescedWrites;
  return o;
}

Outcome tcpStreams(const LinuxTunOptions& opts, int streams, double seconds) {
  auto tun = setUp(opts);
  // The reflector has to run before the first connect, because the handshake itself crosses the
  // device.
  std::thread refl([&] { reflect(*tun); });
  int lst = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lst, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in la = addr("10.9.0.1", 7000), pa = addr("10.9.0.2", 7000);
  must(bind(lst, reinterpret_cast<sockaddr*>(&la), sizeof la) == 0, "bind");
  must(listen(lst, streams) == 0, "listen");
  Window w;
  std::vector<std::thread> threads;
  std::vector<int> clients;
  for (int i = 0; i < streams; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    // The kernel completes the handshake from the listen backlog, so this blocking connect returns
    // before accept is called and one thread can do both.
    must(connect(c, reinterpret_cast<sockaddr*>(&pa), sizeof pa) == 0, "connect");
    clients.push_back(c);
    int s = accept(lst, nullptr, nullptr);
    must(s >= 0, "accept");
    threads.emplace_back([s, &w] {
      std::vector<char> buf(1 << 18);
      while (true) {
        ssize_t r = recv(s, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        w.bytes.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
      }
      close(s);
    });
    threads.emplace_back([c, &w] {
      std::vector<char> buf(1 << 18, 'q');
      while (!w.stop.load(std::memory_order_relaxed))
        if (send(c, buf.data(), buf.size(), MSG_NOSIGNAL) <= 0) break;
      shutdown(c, SHUT_WR);
    });
  }
  Outcome o = measure(*tun, w, seconds);
  // The order matters. Senders see stop and shut down their side, the FIN still travels through
  // the reflector, and receivers then read 0 and leave. Only after these joins may the device be
  // closed, which ends the reflector's Read.
  w.stop = true;
  for (auto& t : threads) t.join();
  for (int c : clients) close(c);
  close(lst);
  (void)tun->Close();
  refl.join();
  return o;
}

Outcome udpRead(const LinuxTunOptions& opts, bool gso, double seconds) {
  auto tun = setUp(opts);
  Window w;
  std::thread reader([&] {
    Bufs b(static_cast<size_t>(tun->BatchSize()));
    while (true) {
      auto n = tun->Read(b.spans, b.sizes, kTunHeadroom);
      if (!n) return;
      uint64_t bytes = 0;
      // Counts UDP payload only: 28 bytes are the IPv4 header (20) and the UDP header (8), so a
      // full 1380-byte packet adds 1352.
      for (size_t i = 0; i < *n; ++i)
        if (b.sizes[i] > 28) bytes += b.sizes[i] - 28;
      w.bytes.fetch_add(bytes, std::memory_order_relaxed);
    }
  });
  std::thread sender([&] {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in pa = addr("10.9.0.2", 9);
    constexpr int payload = kMTU - 28;
    // 44 segments of 1352 bytes make 59488 bytes, which stays under the 65507-byte limit of one
    // UDP send.
    std::vector<char> buf(gso ? payload * 44 : payload, 'u');
    if (gso) {
      int seg = payload;
      must(setsockopt(s, IPPROTO_UDP, UDP_SEGMENT, &seg, sizeof seg) == 0, "UDP_SEGMENT");
    }
    // 8 MiB. The FORCE option may exceed the system's send buffer limit but needs privilege; its
    // result is ignored, as the test also runs with the default buffer.
    int big = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    while (!w.stop.load(std::memory_order_relaxed))
      (void)sendto(s, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&pa), sizeof pa);
    close(s);
  });
  Outcome o = measure(*tun, w, seconds);
  w.stop = true;
  // The sender stops on the flag, but the reader may be blocked in Read, so the device is closed
  // before the reader is joined.
  sender.join();
  (void)tun->Close();
  reader.join();
  return o;
}

// Runs f in a forked process and returns its Outcome. Each child starts with its own CPU counters
// and can change its namespace without affecting the parent.
template <typename F>
Outcome inChild(F&& f) {
  int fds[2];
  must(pipe(fds) == 0, "pipe");
  // Empties the buffer first, so the child does not inherit output that is still waiting to be
  // printed.
  std::fflush(stdout);
  pid_t pid = fork();
  must(pid >= 0, "fork");
  if (pid == 0) {
    close(fds[0]);
    Outcome o = f();
    ssize_t n = write(fds[1], &o, sizeof o);
    _exit(n == sizeof o ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies early makes the read below return 0
  // instead of blocking forever.
  close(fds[1]);
  Outcome o;
  // The struct is far smaller than the pipe's atomic write size, so one read gets it whole.
  ssize_t n = read(fds[0], &o, sizeof o);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (n != sizeof o || !WIFEXITED(st) || WEXITSTATUS(st) != 0) {
    std::fprintf(stderr, "tun_throughput: a measurement failed\n");
    std::exit(1);
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (geteuid() != 0) {
    std::fprintf(stderr, "tun_throughput: needs root (network namespaces, TUN)\n");
    return 1;
  }
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  // Each mode adds one feature to the one before, so the gain from read offload and from merging
  // writes can be told apart.
  const Mode modes[] = {
      {"plain", {.offload = false, .coalesceWrites = false, .batchSize = 128}},
      {"offload-read", {.offload = true, .coalesceWrites = false, .batchSize = 128}},
      {"offload", {.offload = true, .coalesceWrites = true, .batchSize = 128}},
  };
  struct Test {
    const char* name;
    std::function<Outcome(const LinuxTunOptions&)> run;
  };
  const Test tests[] = {
      {"tcp1", [&](const LinuxTunOptions& o) { return tcpStreams(o, 1, seconds); }},
      {"tcp4", [&](const LinuxTunOptions& o) { return tcpStreams(o, 4, seconds); }},
      {"udp-read", [&](const LinuxTunOptions& o) { return udpRead(o, false, seconds); }},
      {"udp-gso-read", [&](const LinuxTunOptions& o) { return udpRead(o, true, seconds); }},
  };
  std::printf("%-13s %-13s %9s %11s %10s %10s %10s\n", "test", "mode", "Gbit/s", "CPU-s/GB", "pkts/read",
              "super-pkts", "coalesced");
  for (const auto& t : tests) {
    for (const auto& m : modes) {
      // Four tests in three modes give 12 children. At the default 3 s plus half a second of
      // warm-up each, a run takes at least 42 s.
      Outcome o = inChild([&] { return t.run(m.opts); });
      std::printf("%-13s %-13s %9.2f %11.2f %10.1f %10llu %10llu\n", t.name, m.name, o.gbps, o.cpuPerGB,
                  o.pktsPerRead, static_cast<unsigned long long>(o.superPackets),
                  static_cast<unsigned long long>(o.coalesced));
      // Shows each row as soon as it is measured, even when the output goes to a pipe or file.
      std::fflush(stdout);
    }
  }
  return 0;
}
