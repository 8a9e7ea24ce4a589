// Sealed data frames: sequence numbers, sealing and opening, the send paths,
// IPv4 batches, ReadFrame and the ping.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "protocol/session.h"
#include "base/bytes.h"

namespace q7 {
namespace {

constexpr uint8_t kPingFrame[5] = {framePing, 'p', 'i', 'n', 'g'};
// Each packet in a batch has a 16-bit length before it.
constexpr size_t kMaxBatchPacket = 65535;

Error noCipher() { return Error("session cipher is not initialized"); }


// One buffer per thread keeps concurrent senders apart without a lock. The span holds until the
// same thread asks again, so a frame must be sent before the next is built.
std::span<uint8_t> scratchFor(size_t n) {
  thread_local sendScratch scratch;
  return scratch.get(n);
}

}  // namespace

uint32_t seqAfter(uint32_t s, size_t k) {
  // Sequence numbers run 1 .. 0xFFFFFFFF and then start at 1 again: 0 is never used.
  return uint32_t((uint64_t(s) + k - 1) % 0xFFFFFFFFull + 1);
}

uint32_t Session::nextSeq() { return takeSeqs(1); }

uint32_t Session::takeSeqs(size_t n) {
  std::lock_guard lk(seqMu);
  uint32_t s = seq;
  seq = seqAfter(s, n);
  return s;
}

Status Session::sealInPlace(uint32_t s, std::span<uint8_t> buf) {
  if (!aead) return fail(noCipher());
  return sealWith(*aead, s, buf);
}

Status Session::sealWith(Aead& cipher, uint32_t s, std::span<uint8_t> buf) const {
  uint8_t* h = buf.data();
  storeBE32(h, SessionID);
  storeBE32(h + 4, s);
  std::memcpy(h + 8, kLabelC2S, 4);
  size_t n = buf.size() - kSealOverhead;
  return cipher.seal(h, h + kSealHeaderSize, n, h + kSealHeaderSize);
}

// Seals into a vector the caller owns, independent of the thread's scratch buffer.
Result<std::vector<uint8_t>> Session::encrypt(uint32_t s, std::span<const uint8_t> plain) {
  if (!aead) return fail(noCipher());
  std::vector<uint8_t> buf(kSealOverhead + plain.size());
  if (!plain.empty()) std::memcpy(buf.data() + kSealHeaderSize, plain.data(), plain.size());
  if (auto st = sealInPlace(s, buf); !st) return fail(st.error());
  return buf;
}

// The result is a view of decryptBuf, which the next call overwrites. This is why a Frame's
// payload lives only until the next read, and why only one thread may read at a time. The buffer
// grows but never shrinks here.
Result<std::span<const uint8_t>> Session::decrypt(std::span<const uint8_t> sealed) {
  if (!aead) return fail(noCipher());
  if (sealed.size() < kSealOverhead) return fail("packet too short");
  size_t n = sealed.size() - kSealOverhead;
  if (decryptBuf.size() < n) decryptBuf.resize(n);
  if (auto st = aead->open(sealed.data(), sealed.data() + kSealHeaderSize, sealed.size() - kSealHeaderSize,
                           decryptBuf.data());
      !st)
    return fail(st.error());
  return std::span<const uint8_t>(decryptBuf.data(), n);
}

// Same checks as decrypt, but the result is the caller's own and decryptBuf stays untouched, so a
// frame in hand remains valid.
Result<std::vector<uint8_t>> Session::decryptCopy(std::span<const uint8_t> sealed) {
  if (!aead) return fail(noCipher());
  if (sealed.size() < kSealOverhead) return fail("packet too short");
  std::vector<uint8_t> out(sealed.size() - kSealOverhead);
  if (auto st = aead->open(sealed.data(), sealed.data() + kSealHeaderSize, sealed.size() - kSealHeaderSize,
                           out.data());
      !st)
    return fail(st.error());
  return out;
}

Error Session::notEstablished() const {
  return Error(fmt::format("{} data connection is not established", Transport));
}

// Takes a buffer with the plaintext in place. The send time is stamped before the write, so
// lastDataTx also moves for a send that then fails.
Status Session::sendBuilt(std::span<uint8_t> buf, uint32_t flow) {
  uint32_t s = nextSeq();  // consumed even when sealing or the write fails
  if (auto st = sealInPlace(s, buf); !st) return st;
  lastDataTx.store(nowUnixNs(), std::memory_order_release);
  if (!transport) return fail(notEstablished());
  return transport->send(SealedPacket{buf, flow});
}

Status Session::sendPlainFrame(std::span<const uint8_t> plain) {
  std::span<uint8_t> buf = scratchFor(kSealOverhead + plain.size());
  if (!plain.empty()) std::memcpy(buf.data() + kSealHeaderSize, plain.data(), plain.size());
  // Taken from the plaintext, since sealing encrypts the copy in buf.
  uint32_t flow = transport && transport->wantsFlow() ? uploadFlowOfPlain(plain) : 0;
  return sendBuilt(buf, flow);
}

// Largest plaintext of one datagram: the type byte plus one full tunnel packet, so an MTU of 1280
// gives 1281. Zero means no limit.
size_t Session::datagramPlainLimit() const {
  if (!transport || !transport->datagram()) return 0;
  int64_t mtu = TunnelMTU > 0 ? TunnelMTU : kFrameLimitDefaultMTU;
  return 1 + static_cast<size_t>(mtu);
}

Status Session::planIPv4Batch(std::span<const std::span<const uint8_t>> packets, size_t maxPackets,
                              size_t maxBytes, ipv4BatchBuild& b) const {
  b.packets = packets;
  b.plan.clear();
  b.sealed.clear();
  b.total = 0;
  if (packets.size() > 1)
    for (const auto& p : packets)
      if (p.size() > kMaxBatchPacket) return fail(fmt::format("packet too large for batch: {}", p.size()));
  maxPackets = std::max<size_t>(maxPackets, 1);

  // Groups as the batch writer takes them off its queue: packets join while
  // the group is short of both limits. Each group is cut, in order, into
  // frames that each fit one datagram (no limit on streams): a batch frame
  // takes packets while its plaintext stays within the limit; a frame left
  // with one packet is a single-packet frame.
  const size_t limit = datagramPlainLimit();
  for (size_t g = 0; g < packets.size();) {
    size_t end = g + 1, bytes = packets[g].size();
    while (end < packets.size() && end - g < maxPackets && bytes < maxBytes) bytes += packets[end++].size();
    for (size_t i = g; i < end;) {
      size_t batchPlain = 3 + 2 + packets[i].size();
      size_t j = i + 1;
      while (j < end && (limit == 0 || batchPlain + 2 + packets[j].size() <= limit)) {
        batchPlain += 2 + packets[j].size();
        ++j;
      }
      size_t count = j - i;
      size_t plain = count == 1 ? 1 + packets[i].size() : batchPlain;
      b.plan.push_back({i, count, plain});
      b.total += kSealOverhead + plain;
      i = j;
    }
    g = end;
  }
  return {};
}

Status Session::sealIPv4Batch(Aead& cipher, ipv4BatchBuild& b) const {
  // Built straight into the sealing buffer, frame after frame.
  std::span<uint8_t> buf = b.scratch.get(b.total);
  const bool flows = transport && transport->wantsFlow();
  uint8_t* at = buf.data();
  b.sealed.clear();
  for (size_t k = 0; k < b.plan.size(); ++k) {
    const ipv4BatchBuild::frame& f = b.plan[k];
    std::span<uint8_t> frame(at, kSealOverhead + f.plain);
    uint8_t* w = at + kSealHeaderSize;
    if (f.count == 1) {
      const auto& p = b.packets[f.first];
      *w++ = frameIPv4;
      if (!p.empty()) std::memcpy(w, p.data(), p.size());
    } else {
      *w++ = frameIPv4Batch;
      storeBE16(w, uint16_t(f.count));
      w += 2;
      for (size_t i = f.first; i < f.first + f.count; ++i) {
        const auto& p = b.packets[i];
        storeBE16(w, uint16_t(p.size()));
        w += 2;
        if (!p.empty()) std::memcpy(w, p.data(), p.size());
        w += p.size();
      }
    }
    if (auto st = sealWith(cipher, seqAfter(b.firstSeq, k), frame); !st) return st;
    b.sealed.push_back(SealedPacket{frame, flows ? uploadFlowHash(b.packets[f.first]) : 0});
    at += frame.size();
  }
  return {};
}

Status Session::sendSealed(const ipv4BatchBuild& b) {
  if (b.sealed.empty()) return {};
  lastDataTx.store(nowUnixNs(), std::memory_order_release);
  if (!transport) return fail(notEstablished());
  if (b.sealed.size() == 1) return transport->send(b.sealed[0]);
  return transport->sendBatch(b.sealed);
}

Status Session::SendIPv4Batch(std::span<const std::span<const uint8_t>> packets) {
  if (packets.empty()) return {};
  if (!aead) return fail(noCipher());
  thread_local ipv4BatchBuild b;
  if (auto st = planIPv4Batch(packets, SIZE_MAX, SIZE_MAX, b); !st) return st;
  b.firstSeq = takeSeqs(b.plan.size());  // consumed even when sealing or the write fails
  if (auto st = sealIPv4Batch(*aead, b); !st) return st;
  return sendSealed(b);
}

Result<Frame> Session::frameFrom(std::span<const uint8_t> plain) {
  if (plain.empty()) return fail("empty frame");
  return Frame{plain[0], plain.subspan(1)};
}

// Callers get here only with a frame that has been opened successfully, so dropped datagrams do
// not refresh lastDataRx.
void Session::noteReceived(uint8_t type) {
  int64_t now = nowUnixNs();
  lastDataRx.store(now, std::memory_order_release);
  if (type == framePong) lastPongRx.store(now, std::memory_order_release);
}

// Stamps the receive times here and not in readFrameInner, whose loop may discard several
// datagrams before it has a frame.
Result<Frame> Session::ReadFrame() {
  auto f = readFrameInner();
  if (f) noteReceived(f->type);
  return f;
}

Result<Frame> Session::readFrameInner() {
  if (!transport) return fail(notEstablished());
  if (!aead) return fail(noCipher());
  for (;;) {
    auto sealed = transport->recv();
    if (!sealed) return fail(sealed.error());
    auto plain = decrypt(*sealed);
    if (!plain) {
      // On a datagram transport a forged or mangled datagram is only itself:
      // drop it and keep reading (the watchdog judges a dead path). On a
      // stream the framing can no longer be trusted.
      if (transport->datagram()) {
        rejectedDatagrams_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return fail(plain.error());
    }
    return frameFrom(*plain);
  }
}

// A missing transport or cipher gives an empty result here, and the blocking ReadFrame is the one
// to report it. A rejected datagram moves on to the next buffered one, so empty means that the
// buffer is used up.
Result<std::optional<Frame>> Session::ReadBufferedFrame() {
  if (!transport || !aead) return std::optional<Frame>{};
  for (;;) {
    auto sealed = transport->recvBuffered();
    if (!sealed) return fail(sealed.error());
    if (!*sealed) return std::optional<Frame>{};
    auto plain = decrypt(**sealed);
    if (!plain) {
      if (transport->datagram()) {
        rejectedDatagrams_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      return fail(plain.error());
    }
    auto f = frameFrom(*plain);
    if (!f) return fail(f.error());
    noteReceived(f->type);
    return std::optional<Frame>(*f);
  }
}

// On a fan-in transport the first recv would start the merging queue, so the answer is read
// straight from the first lane. That path does not skip bad packets: one that fails to open ends
// the ping.
Result<Frame> Session::readPingReply() {
  if (!transport || !transport->fanIn()) return ReadFrame();
  if (!aead) return fail(noCipher());
  auto sealed = transport->recvFirstLane();
  if (!sealed) return fail(sealed.error());
  auto plain = decrypt(*sealed);
  if (!plain) return fail(plain.error());
  return frameFrom(*plain);
}

void Session::setDataDeadline(SteadyTime t) {
  if (transport) transport->setDeadline(t);
}

// Sends one ping and takes the very next frame as its answer. A different frame is consumed and
// reported as an error, so this belongs where no other reader is active.
Status Session::PingWait(std::chrono::nanoseconds timeout) {
  setDataDeadline(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  // Clears the deadline on every way out; left in place, it would make later reads and writes time
  // out.
  struct ClearDeadline {
    Session* s;
    ~ClearDeadline() { s->setDataDeadline(SteadyTime{}); }
  } clear{this};

  if (auto st = sendPlainFrame(kPingFrame); !st) return st;
  auto f = readPingReply();
  if (!f) return fail(f.error());
  // Stamped before the type is checked, because probeDataPath counts any received frame as a sign
  // of life.
  noteReceived(f->type);
  if (f->type != framePong) return fail(fmt::format("unexpected ping response frame 0x{:02x}", f->type));
  return {};
}

// Tries up to three pings and succeeds on the first pong. If a data frame arrives instead,
// PingWait fails but lastDataRx has moved past the value saved here, which also counts as success.
// Otherwise the error of the last try is returned.
Status Session::probeDataPath(std::chrono::nanoseconds pingTimeout) {
  int64_t before = lastDataRx.load(std::memory_order_acquire);
  Status last;
  for (int i = 0; i < 3; ++i) {
    last = PingWait(pingTimeout);
    if (last) return {};
    // Any frame at all received since the probe began proves the path.
    if (lastDataRx.load(std::memory_order_acquire) > before) return {};
  }
  return last;
}

// FNV-1a over both addresses, the protocol and the ports, so the packets of one TCP or UDP
// connection in one direction get the same value. Anything that is not IPv4 or is shorter than 20
// bytes gives 0.
uint32_t uploadFlowHash(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  uint8_t proto = p[9];
  size_t ihl = size_t(p[0] & 0x0F) * 4;
  uint8_t ports[4] = {0, 0, 0, 0};
  if ((proto == 6 || proto == 17) && p.size() >= ihl + 4) {
    std::memcpy(ports, p.data() + ihl, 4);
  } else {
    // Without readable ports the hash rests on the two addresses alone.
    proto = 0;
  }
  uint32_t h = 2166136261u;
  auto mix = [&](uint8_t b) {
    h ^= b;
    h *= 16777619u;
  };
  for (size_t i = 12; i < 20; ++i) mix(p[i]);
  mix(proto);
  for (uint8_t b : ports) mix(b);
  return h;
}

// Finds the first packet of a plaintext frame: at offset 1 in a single frame, at offset 5 in a
// batch, after type, count and length. A ping, an empty first packet or a length running past the
// end gives 0.
uint32_t uploadFlowOfPlain(std::span<const uint8_t> plain) {
  if (plain.size() < 2) return 0;
  if (plain[0] == frameIPv4) return uploadFlowHash(plain.subspan(1));
  if (plain[0] != frameIPv4Batch || plain.size() < 5) return 0;
  size_t len = loadBE16(plain.data() + 3);
  if (len == 0 || plain.size() < 5 + len) return 0;
  return uploadFlowHash(plain.subspan(5, len));
}

}  // namespace q7
