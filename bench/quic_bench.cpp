// Per-packet costs of the QUIC client: sealing a full 1280-byte packet with
// header protection, per cipher suite, and opening it again.
#include <benchmark/benchmark.h>

#include <vector>

#include "quic/packet_protection.h"

namespace {
using namespace q7::quic;

void sealPacket(benchmark::State& state) {
  auto suite = CipherSuite(state.range(0));
  // The traffic secret must be as long as the suite's hash output, so its size follows the suite.
  std::vector<uint8_t> secret(hashSize(suite), 0x42);
  auto pp = PacketProtection::fromSecret(suite, secret);
  std::vector<uint8_t> pkt(1280, 0x17);
  // Header, payload and tag together fill the 1280 bytes exactly.
  const size_t hdr = 13, payload = pkt.size() - hdr - kAEADTagSize;
  uint64_t pn = 0;
  for (auto _ : state) {
    (*pp)->seal(pn, {pkt.data(), hdr}, pkt.data() + hdr, payload);
    // This must follow seal, because the mask is sampled from the ciphertext. The packet number
    // takes the last 4 header bytes, so it starts at offset 9. Sealing works in place, so later
    // rounds encrypt earlier output.
    applyHeaderProtection((*pp)->headerProtection(), pkt, hdr - 4, false);
    benchmark::DoNotOptimize(pkt.data());
    ++pn;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pkt.size()));
}
BENCHMARK(sealPacket)->Arg(int(CipherSuite::Aes128Gcm))->Arg(int(CipherSuite::Aes256Gcm))->Arg(int(CipherSuite::ChaCha20Poly1305));

void openPacket(benchmark::State& state) {
  auto suite = CipherSuite(state.range(0));
  std::vector<uint8_t> secret(hashSize(suite), 0x42);
  auto tx = PacketProtection::fromSecret(suite, secret);
  // Both sides derive from one secret, and open is given packet number 7 as seal was; otherwise
  // the tag would not verify.
  auto rx = PacketProtection::fromSecret(suite, secret);
  std::vector<uint8_t> sealed(1280, 0x17);
  const size_t hdr = 13, payload = sealed.size() - hdr - kAEADTagSize;
  (*tx)->seal(7, {sealed.data(), hdr}, sealed.data() + hdr, payload);
  std::vector<uint8_t> pkt(sealed.size());
  for (auto _ : state) {
    // Opening overwrites the packet in place, so each round needs a new copy of the sealed bytes.
    // The copy is part of the measured time.
    pkt = sealed;
    bool ok = (*rx)->open(7, {pkt.data(), hdr}, pkt.data() + hdr, pkt.size() - hdr);
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pkt.size()));
}
BENCHMARK(openPacket)->Arg(int(CipherSuite::Aes128Gcm))->Arg(int(CipherSuite::ChaCha20Poly1305));

}  // namespace
