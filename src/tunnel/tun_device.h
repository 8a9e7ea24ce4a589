#pragma once
// The tunnel's local end: a TUN interface carrying whole IP packets.
// Every buffer carries kTunHeadroom bytes in front of the packet, room a
// read may use for the device's own per-packet header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"

namespace q7 {

inline constexpr size_t kTunHeadroom = 10;

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  virtual Result<std::string> Name() = 0;
  virtual Result<int> MTU() = 0;
  virtual int BatchSize() = 0;
  // Fills up to one packet per buffer, each starting at `offset`; sizes[i]
  // gets its length. Blocks until at least one packet is there; a closed
  // device ends a blocked read with an error.
  virtual Result<size_t> Read(std::span<std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Whole reads, for readers that cut super-packets up themselves (so that
  // several threads share the cutting, gsoCutRead): when ReadsWhole,
  // ReadWhole fills reads[i] with what one device read returned, a
  // kTunHeadroom-byte virtio-net header and then a packet or a super-packet,
  // back to back in `arena`, each read with room for the largest one. Blocks
  // until at least one read is there; stops at the first read that would
  // wait or when the arena is short of room.
  virtual bool ReadsWhole() { return false; }
  virtual Result<size_t> ReadWhole(std::span<uint8_t> arena, std::span<std::span<uint8_t>> reads) {
    (void)arena;
    (void)reads;
    return fail("tun read: no whole reads on this device");
  }
  // Each buffer: `offset` bytes of headroom, then one whole IP packet. A
  // write leaves every byte of the buffers as it is, the headroom too: a
  // caller may write packets that lie inside a larger buffer of its own,
  // where the headroom holds the end of the packet before.
  virtual Result<size_t> Write(std::span<std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual Status Close() = 0;
};

// Opens the system's TUN interface `name` with the given MTU (Linux: LinuxTun
// with its default options).
Result<std::unique_ptr<TunDevice>> CreateTUN(const std::string& name, int mtu);

}  // namespace q7
