#pragma once
// The Linux TUN driver behind TunDevice.
//
// With offloads on, the 10-byte headroom carries the kernel's virtio-net
// header and the device announces TCP (and, where the kernel has it, UDP)
// segmentation offload: one read may return a 64 KiB super-packet, which is
// cut here into ordinary MTU-sized IPv4 packets with complete checksums, and
// a write of consecutive TCP segments (or, with UDP offload, UDP datagrams) of
// one flow reaches the kernel as one super-packet. Callers see ordinary IPv4 packets either way.
#include <sys/uio.h>

#include <atomic>
#include <functional>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/event.h"
#include "tunnel/gso.h"
#include "tunnel/tun_device.h"
#include "tunnel/tun_write_refusals.h"

namespace q7 {

struct LinuxTunOptions {
  bool offload = true;
  bool coalesceWrites = true;  // with offload: merge consecutive TCP segments (and UDP datagrams) on write
  int batchSize = 128;
  // Packets the kernel refuses on write: the log lines and the running count
  // (see tunWriteRefusals). The clock defaults to the system's.
  EventFunc log = nullptr;
  std::function<void(uint64_t)> onWriteRefused = nullptr;
  Clock* clock = nullptr;
};

struct LinuxTunCounters {
  uint64_t readCalls = 0;        // read(2) calls that returned a packet
  uint64_t superPackets = 0;     // reads that returned a segmentation-offload packet
  uint64_t packetsOut = 0;       // ordinary packets handed to readers
  uint64_t writeCalls = 0;       // write(2)/writev(2) calls
  uint64_t coalescedWrites = 0;  // writes that carried several TCP segments or UDP datagrams as one
  uint64_t packetsIn = 0;        // packets accepted from writers
  uint64_t dropped = 0;          // packets the kernel or this device refused
  uint64_t writeRefused = 0;     // of those, written packets the kernel refused
};

class LinuxTun final : public TunDevice {
 public:
  // Creates the interface `name` (IFF_TUN, no packet information) and sets its
  // MTU when mtu > 0. The interface goes away with Close.
  static Result<std::unique_ptr<LinuxTun>> Create(const std::string& name, int mtu, LinuxTunOptions opts = {});
  ~LinuxTun() override;

  Result<std::string> Name() override;
  Result<int> MTU() override;
  int BatchSize() override;
  Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override;
  bool ReadsWhole() override;
  Result<size_t> ReadWhole(std::span<uint8_t> arena, std::span<std::span<uint8_t>> reads) override;
  // A packet the kernel refuses as malformed is dropped (counted, logged) and
  // the rest are still written: one bad packet from the peer must not end the
  // tunnel. Once every write has been refused for 10 s, Write fails.
  Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override;
  // Idempotent, safe from any thread: blocked reads and writes return an
  // error of kind Closed; the descriptor is released once none uses it.
  Status Close() override;

  bool offloadActive() const { return vnetHdr_; }
  LinuxTunCounters counters() const;

 private:
  LinuxTun(int fd, int wakeFd, std::string name, bool vnetHdr, tunMerge merge, int batch, LinuxTunOptions& opts);

  bool enter();
  void leave();
  Status waitReady(short events);

  Result<size_t> readPlain(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  Result<size_t> readOffload(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset);
  static bool isSuperPacket(const uint8_t* read);

  // Packets of one Write call the kernel refused, and the first reason.
  struct refusedTally {
    size_t count = 0;
    std::optional<Error> first;
    void add(Error e) {
      if (count++ == 0) first = std::move(e);
    }
  };
  Status writePlain(std::span<std::span<uint8_t>> bufs, size_t offset, refusedTally& refused);
  Status writeOffload(std::span<std::span<uint8_t>> bufs, size_t offset, refusedTally& refused);
  Status writeMembers(std::span<std::span<uint8_t>> bufs, size_t offset, std::span<const uint32_t> members,
                      refusedTally& refused);
  Status writeOne(const iovec* iov, int iovcnt);

  const int fd_;
  const int wakeFd_;
  const std::string name_;
  const bool vnetHdr_;
  // What writes may merge, as the kernel's offloads allow; off for good once
  // the kernel refuses a super-packet.
  std::atomic<tunMerge> merge_;
  const int batch_;

  std::mutex mu_;
  std::condition_variable idle_;
  int users_ = 0;
  bool closed_ = false;

  // Reader state (one reader at a time): the last super-packet read and how
  // far it has been handed out.
  std::mutex readMu_;
  std::vector<uint8_t> rbuf_;
  gsoSplitter split_;

  tunWriteRefusals refusals_;

  struct AtomicCounters {
    std::atomic<uint64_t> readCalls{0}, superPackets{0}, packetsOut{0}, writeCalls{0}, coalescedWrites{0},
        packetsIn{0}, dropped{0};
  } stats_;
};

}  // namespace q7
