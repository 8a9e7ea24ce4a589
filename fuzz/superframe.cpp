// Superframe reassembly and the UDP receive path of one Session. The first
// input byte picks the path:
//   0: the rest is a sequence of datagrams (control byte, 2-byte length,
//      bytes) fed to one SuperframeReassembler; the control byte can move
//      the clock so fragments expire;
//   1: the rest is a sequence of frame plaintexts (control byte, 2-byte
//      length, bytes); each is sealed with the session key, split into
//      superframe fragments as the control byte says (count, reverse order,
//      a repeated fragment) and read back through ReadFrame from a fake
//      recvmmsg. The frame read must be the one sealed.
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/socket.h"
#include "fuzz_target.h"
#include "protocol/session.h"
#include "protocol/udp_transport.h"

namespace {

constexpr uint32_t kSessionID = 0x51370001;

using Bytes = std::vector<uint8_t>;

void put32(Bytes& b, uint32_t v) { q7::appendBE32(b, v); }
void put16(Bytes& b, uint16_t v) { q7::appendBE16(b, v); }

// Datagrams the fake kernel hands out, oldest first.
std::deque<Bytes> g_queue;

int fakeRecvmmsg(int, mmsghdr* msgs, unsigned int vlen, int, timespec*) {
  if (g_queue.empty()) {
    errno = ETIMEDOUT;  // ends ReadFrame with an error instead of blocking
    return -1;
  }
  unsigned int n = 0;
  for (; n < vlen && !g_queue.empty(); ++n) {
    Bytes& dg = g_queue.front();
    iovec& iov = msgs[n].msg_hdr.msg_iov[0];
    size_t k = std::min(dg.size(), iov.iov_len);
    std::memcpy(iov.iov_base, dg.data(), k);
    msgs[n].msg_len = unsigned(k);
    g_queue.pop_front();
  }
  return int(n);
}

void directPath(q7fuzz::Reader& in) {
  q7::ManualClock clock;
  q7::SuperframeReassembler s(kSessionID, clock);
  size_t fed = 0;
  while (!in.empty()) {
    uint8_t c = in.u8();
    if (c & 0x80) clock.advance(std::chrono::milliseconds(100) * (c & 0x3F));
    auto dg = in.bytes(in.u16() & 0x7FF);
    auto r = s.consume(dg);
    ++fed;
    bool magic = dg.size() >= q7::kSuperframeHeaderSize && std::memcmp(dg.data() + 4, "q7SF", 4) == 0;
    if (!magic) {
      FUZZ_CHECK(r.has_value() && !r->fragment && r->packet.empty());
      continue;
    }
    if (!r) {
      FUZZ_CHECK(!r.error().message().empty());
      continue;
    }
    FUZZ_CHECK(r->fragment);
    if (!r->packet.empty()) FUZZ_CHECK(r->packet.size() == q7::loadBE32(dg.data() + 16));
    FUZZ_CHECK(s.openCount() <= fed && s.openCount() <= q7::kSuperframeMaxOpen);
  }
}

// One session for all inputs (its receive buffers are large); each input
// starts from an empty reassembly table and an empty receive batch.
struct SealedFixture {
  q7::ManualClock clock;
  q7::Session s{clock};
  std::unique_ptr<q7::Aead> sealer;
  SealedFixture() {
    s.SessionID = kSessionID;
    s.Transport = "udp";
    const std::string key(32, 'k');
    auto open = q7::Aead::create(q7::Aead::Algo::ChaCha20Poly1305, key);
    auto seal = q7::Aead::create(q7::Aead::Algo::ChaCha20Poly1305, key);
    FUZZ_CHECK(open.has_value() && seal.has_value());
    s.aead = std::move(*open);
    sealer = std::move(*seal);
    // A connected UDP socket to a local port: nothing is sent, reads come
    // from the fake recvmmsg.
    auto conn = q7::dialUDP("127.0.0.1", 9);
    FUZZ_CHECK(conn.has_value());
    auto t = std::make_unique<q7::UDPTransport>(std::move(*conn), kSessionID, clock);
    udp = t.get();
    udp->udpRecv.recvmmsgCall = fakeRecvmmsg;
    s.transport = std::move(t);
  }
  q7::UDPTransport* udp = nullptr;
};

void sealedPath(q7fuzz::Reader& in) {
  static SealedFixture fx;
  q7::Session& s = fx.s;
  auto& sealer = fx.sealer;
  q7::UDPTransport& udp = *fx.udp;
  udp.superframes.reset();
  udp.udpRecv.count = udp.udpRecv.next = 0;
  g_queue.clear();

  uint32_t seq = 1, frameID = 1;
  while (!in.empty()) {
    uint8_t c = in.u8();
    auto plain = in.bytes(in.u16() & 0xFFF);

    Bytes sealed;
    put32(sealed, kSessionID);
    put32(sealed, seq++);
    sealed.insert(sealed.end(), {'S', '2', 'C', 0});
    sealed.resize(q7::kSealHeaderSize + plain.size() + q7::Aead::kTagSize);
    FUZZ_CHECK(sealer->seal(sealed.data(), plain.data(), plain.size(), sealed.data() + q7::kSealHeaderSize));

    if (c & 1) {
      size_t count = std::min<size_t>(1 + ((c >> 1) & 7), sealed.size());
      size_t each = (sealed.size() + count - 1) / count;
      count = (sealed.size() + each - 1) / each;
      std::vector<Bytes> frags;
      for (size_t i = 0; i < count; ++i) {
        Bytes f;
        put32(f, kSessionID);
        f.insert(f.end(), {'q', '7', 'S', 'F'});
        put32(f, frameID);
        put16(f, uint16_t(i));
        put16(f, uint16_t(count));
        put32(f, uint32_t(sealed.size()));
        size_t from = i * each, to = std::min(sealed.size(), from + each);
        f.insert(f.end(), sealed.begin() + long(from), sealed.begin() + long(to));
        frags.push_back(std::move(f));
      }
      ++frameID;
      if (c & 0x10) std::reverse(frags.begin(), frags.end());
      if ((c & 0x20) && frags.size() >= 2) frags.insert(frags.begin() + 1, frags.front());
      for (auto& f : frags) g_queue.push_back(std::move(f));
    } else {
      g_queue.push_back(sealed);
    }

    auto f = s.ReadFrame();
    if (plain.empty()) {
      FUZZ_CHECK(!f.has_value());
    } else {
      FUZZ_CHECK(f.has_value());
      FUZZ_CHECK(f->type == plain[0]);
      FUZZ_CHECK(f->payload.size() == plain.size() - 1);
      FUZZ_CHECK(std::memcmp(f->payload.data(), plain.data() + 1, plain.size() - 1) == 0);
    }
    // Every datagram of this frame was used, nothing is left half-built.
    FUZZ_CHECK(g_queue.empty());
    FUZZ_CHECK(udp.udpRecv.next >= udp.udpRecv.count);
    FUZZ_CHECK(udp.superframes.openCount() == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  q7fuzz::Reader in(data, size);
  if (in.u8() & 1)
    sealedPath(in);
  else
    directPath(in);
  return 0;
}
