/*
 * Exercises the WebSocket client layer at three levels: pure helpers for host names, the accept
 * value and framing, a real connection over loopback, and a scripted in-memory stream. For
 * loopback cases a peer thread accepts one connection and runs a script, which uses the frame
 * builder and frame reader here as an independent server side. The in-memory cases control exactly
 * where reads split and count writes. Scripts fill variables of the test by reference, so those
 * must be declared before the peer and read only once the script is known to have written them.
 */
#include "protocol/ws_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/socket.h"

namespace q7 {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

// The server side of one connection on loopback, driven by a script that
// gets the accepted descriptor.
class WsPeer {
 public:
  // Socket, bind and listen all happen before the thread starts, so a client may connect as soon
  // as the constructor returns: the backlog holds it until accept runs.
  explicit WsPeer(std::function<void(int)> script) {
    lst_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one; getsockname then
    // fills in the number that port() returns.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(lst_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lst_, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(lst_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this, script = std::move(script)] {
      int fd = ::accept(lst_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  // The order matters: shutdown wakes an accept that no client ever reached, assigning an empty
  // jthread joins the old one, and only then is the descriptor closed, so the thread can't use a
  // recycled number. The join waits for the script, which must therefore end by itself.
  ~WsPeer() {
    ::shutdown(lst_, SHUT_RDWR);
    thread_ = {};
    ::close(lst_);
  }
  int port() const { return port_; }

 private:
  int lst_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// Reads byte by byte so that nothing after the blank line is consumed and readClientFrame can
// start exactly at the first frame. On end of stream or an error it returns what came so far.
std::string readHead(int fd) {
  std::string head;
  char c;
  while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &c, 1) == 1) head += c;
  return head;
}

std::string keyOf(const std::string& head) {
  size_t p = head.find("Sec-WebSocket-Key: ");
  // 19 is the length of the header name with its colon and space; 24 is the base64 length of a
  // 16-byte key.
  return p == std::string::npos ? "" : head.substr(p + 19, 24);
}

// One write must take the whole string. A failed ASSERT returns from this helper only, so the
// calling script goes on.
void sendAll(int fd, const std::string& s) { ASSERT_EQ(::write(fd, s.data(), s.size()), ssize_t(s.size())); }

// Builds an unmasked frame with the shortest length form. The caller gives byte 0 whole, final bit
// and opcode together: 0x82 is a final binary frame, 0x01 a text frame with more to follow.
std::string serverFrame(uint8_t first, const std::string& payload) {
  std::string f(1, char(first));
  size_t n = payload.size();
  if (n <= 125) {
    f += char(n);
  } else if (n <= 65535) {
    f += char(126);
    f += char(n >> 8);
    f += char(n);
  } else {
    f += char(127);
    // Big-endian, high byte first: 70000 is 0x11170 and goes out as 00 00 00 00 00 01 11 70.
    for (int i = 7; i >= 0; --i) f += char(uint64_t(n) >> (8 * i));
  }
  return f + payload;
}

// A socket read may return less than asked, so this loops until n bytes are in. It returns false
// on end of stream or an error, possibly with part of the buffer filled.
bool readFull(int fd, uint8_t* p, size_t n) {
  for (size_t off = 0; off < n;) {
    ssize_t r = ::read(fd, p + off, n - off);
    if (r <= 0) return false;
    off += size_t(r);
  }
  return true;
}

struct ClientFrame {
  uint8_t byte0 = 0;
  bool masked = false;
  size_t lenBytes = 0;  // bytes of the length field after byte 1
  std::string payload;
};

// Reads one client frame and unmasks it.
ClientFrame readClientFrame(int fd) {
  ClientFrame f;
  uint8_t h[2];
  // End of stream before a whole header yields the default frame with byte0 == 0, which
  // parseClientFrames takes as its end mark.
  if (!readFull(fd, h, 2)) return f;
  f.byte0 = h[0];
  f.masked = h[1] & 0x80;
  // The low seven bits are the length itself up to 125; 126 and 127 announce two or eight length
  // bytes that follow.
  uint64_t len = h[1] & 0x7F;
  uint8_t ext[8];
  if (len == 126) {
    f.lenBytes = 2;
    readFull(fd, ext, 2);
    len = (uint64_t(ext[0]) << 8) | ext[1];
  } else if (len == 127) {
    f.lenBytes = 8;
    readFull(fd, ext, 8);
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | ext[i];
  }
  // Starts as zeros so that the XOR below leaves an unmasked payload unchanged.
  uint8_t key[4] = {};
  if (f.masked) readFull(fd, key, 4);
  f.payload.resize(len);
  readFull(fd, reinterpret_cast<uint8_t*>(f.payload.data()), len);
  for (size_t i = 0; i < len; ++i) f.payload[i] = char(f.payload[i] ^ key[i & 3]);
  return f;
}

// The accept header is deliberately written in lower case with two spaces after the colon, so a
// handshake succeeds only if the client ignores the case of names and trims the value.
std::string acceptResponse(const std::string& key) {
  return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "sec-websocket-accept:  " +
         wsAcceptFor(key) + "\r\n\r\n";
}

Result<std::unique_ptr<WSClientConn>> upgradeTo(int port, const std::string& host = "node.example") {
  auto sock = dialTCP("127.0.0.1", port, 2000ms);
  if (!sock) return fail(sock.error());
  return wsUpgrade(std::make_unique<SocketStream>(std::move(*sock)), host, kWSDataPath, 2000ms);
}

// Collects exactly n bytes over as many reads as it takes. An error records a failure and returns
// the shorter prefix, so the caller's comparison fails as well.
std::string readN(WSClientConn& c, size_t n) {
  std::string out(n, '\0');
  for (size_t off = 0; off < n;) {
    auto r = c.read(reinterpret_cast<uint8_t*>(out.data()) + off, n - off);
    // The streamed part runs only when the check fails, so error() is not called on a good result.
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return out.substr(0, off);
    off += *r;
  }
  return out;
}

TEST(WsHost, DropsPortAndBrackets) {
  // Brackets go with or without a port, surrounding spaces are trimmed, and ":443" comes back
  // whole because no host stands before the colon.
  const std::pair<const char*, const char*> cases[] = {
      {"[2001:db8::7]:8603", "2001:db8::7"}, {"node.example:9000", "node.example"}, {" node.example ", "node.example"},
      {"10.0.0.1", "10.0.0.1"},           {"[2001:db8::7]", "2001:db8::7"},      {":443", ":443"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(wsHostFromConfig(in), want) << in;
}

TEST(WsHandshake, AcceptValueOfTheRfcExample) {
  EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WsFrames, ClientFrameLengthFormsAndMask) {
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  // Payload length and expected header size, on both sides of each change of length form. The
  // header is 2 bytes, the extra length bytes and a 4-byte mask: 126 gives 2 + 2 + 4 = 8, 65536
  // gives 2 + 8 + 4 = 14.
  const std::pair<size_t, size_t> cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, 14}};
  for (auto [n, hdr] : cases) {
    std::vector<uint8_t> payload(n);
    for (size_t i = 0; i < n; ++i) payload[i] = uint8_t(i * 7);
    std::vector<uint8_t> out;
    wsEncodeClientFrame(2, payload, mask, out);
    ASSERT_EQ(out.size(), hdr + n) << n;
    EXPECT_EQ(out[0], 0x82);
    // The top bit marks the frame as masked: length 125 gives 0xFD, while the markers 126 and 127
    // become 0xFE and 0xFF.
    EXPECT_EQ(out[1], n <= 125 ? 0x80 | n : n <= 65535 ? 0xFE : 0xFF) << n;
    EXPECT_TRUE(std::equal(mask, mask + 4, out.begin() + long(hdr - 4)));
    // Gathered into one flag so that a wrong mask reports one failure per length instead of
    // thousands.
    bool same = true;
    for (size_t i = 0; i < n; ++i) same = same && uint8_t(out[hdr + i] ^ mask[i & 3]) == payload[i];
    EXPECT_TRUE(same) << n;
  }
}

TEST(WsHandshake, SendsTheRequestAndKeepsBytesAfterTheHead) {
  std::string head;
  WsPeer peer([&](int fd) {
    head = readHead(fd);
    // The first data arrives in the same segment as the response head.
    sendAll(fd, acceptResponse(keyOf(head)) + serverFrame(0x82, "hello"));
    // Keeps the peer's end open until the client has sent something more or closed its side.
    readClientFrame(fd);  // the close frame
  });
  auto c = upgradeTo(peer.port());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(readN(**c, 5), "hello");
  (*c)->close();
  // The script stored the head before it sent "hello", so it is complete by now.
  std::string key = keyOf(head);
  ASSERT_EQ(key.size(), 24u);
  EXPECT_EQ(head, wsUpgradeRequest("node.example", "/api/v3/sync/stream", key));
  // The key comes from the received head, so the expected text is built around it. Comparing with
  // a literal too catches a change in wsUpgradeRequest that the check above would share.
  EXPECT_EQ(head,
            "GET /api/v3/sync/stream HTTP/1.1\r\nHost: node.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: " + key + "\r\nSec-WebSocket-Version: 13\r\n"
            "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0 Safari/537.36\r\nAccept: */*\r\n\r\n");
}

TEST(WsHandshake, RefusedUpgrades) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string& key)> reply;  // "" closes at once
    std::string want;
  };
  const Case cases[] = {
      {"403", [](const std::string&) { return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"; },
       "ws upgrade отклонён: 403 Forbidden"},
      {"wrong accept",
       [](const std::string& key) {
         std::string a = wsAcceptFor(key);
         // Swaps the first character for another base64 letter, so the value keeps its length and
         // form and only the comparison can reject it.
         a[0] = a[0] == 'A' ? 'B' : 'A';
         return "HTTP/1.1 101 Switching Protocols\r\nSec-WebSocket-Accept: " + a + "\r\n\r\n";
       },
       "ws upgrade: неверный Sec-WebSocket-Accept"},
      {"no accept", [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\n\r\n"; },
       "ws upgrade: неверный Sec-WebSocket-Accept"},
      {"closed", [](const std::string&) { return ""; }, "ws upgrade: EOF"},
      {"cut head", [](const std::string&) { return "HTTP/1.1 101 Swi"; }, "ws upgrade: unexpected EOF"},
      {"garbage", [](const std::string&) { return "SSH-2.0-OpenSSH\r\n\r\n"; },
       "ws upgrade: malformed HTTP response \"SSH-2.0-OpenSSH\""},
  };
  for (const Case& tc : cases) {
    WsPeer peer([&](int fd) {
      std::string head = readHead(fd);
      std::string r = tc.reply(keyOf(head));
      // With an empty reply the script returns and the peer closes at once, giving a plain EOF.
      // The cut head did deliver some bytes, hence its "unexpected EOF".
      if (!r.empty()) sendAll(fd, r);
    });
    auto c = upgradeTo(peer.port());
    ASSERT_FALSE(c) << tc.name;
    EXPECT_EQ(c.error().message(), tc.want) << tc.name;
  }
}

TEST(WsFrames, PingIsAnsweredBeforeTheNextDataIsDelivered) {
  ClientFrame pong;
  WsPeer peer([&](int fd) {
    sendAll(fd, acceptResponse(keyOf(readHead(fd))) + serverFrame(0x89, "x"));
    // The peer holds the data back until a frame arrives, so the read below can finish only if the
    // client answers the ping from within that read. It also means pong is filled before "data" is
    // sent.
    pong = readClientFrame(fd);
    sendAll(fd, serverFrame(0x82, "data"));
    readClientFrame(fd);
  });
  auto c = upgradeTo(peer.port());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(readN(**c, 4), "data");
  // 0x8A is a final pong; it must carry the ping's payload back, masked like other client frames.
  EXPECT_EQ(pong.byte0, 0x8A);
  EXPECT_TRUE(pong.masked);
  EXPECT_EQ(pong.payload, "x");
}

TEST(WsFrames, MessagesMakeOneByteStream) {
  // 126 is the smallest payload with the two-byte length form, and 70000 needs the eight-byte one.
  std::string big(126, 'b'), huge(70000, 'h');
  WsPeer peer([&](int fd) {
    sendAll(fd, acceptResponse(keyOf(readHead(fd))) +
                    serverFrame(0x01, "ab") +    // text, not final
                    serverFrame(0x00, "cd") +    // continuation
                    serverFrame(0x82, "") +      // empty: skipped
                    serverFrame(0x8A, "pong") +  // unsolicited pong: ignored
                    serverFrame(0x8F, "rsv") +   // reserved opcode: ignored
                    serverFrame(0x80, "ef") + serverFrame(0x82, big) + serverFrame(0x82, huge));
    // A masked server frame is unmasked too.
    std::string m = "\x82\x83\x01\x02\x03\x04";
    // The header above is 0x82, then 0x83 for the mask bit plus length 3, then the key 1 2 3 4.
    // 'x' is 0x78, so it travels as 0x79.
    m += char('x' ^ 1);
    m += char('y' ^ 2);
    m += char('z' ^ 3);
    sendAll(fd, m);
    readClientFrame(fd);
  });
  auto c = upgradeTo(peer.port());
  ASSERT_TRUE(c) << c.error().message();
  // These six bytes come from three fragments of one message, with an empty message, a pong and a
  // reserved opcode in between.
  EXPECT_EQ(readN(**c, 6), "abcdef");
  EXPECT_EQ(readN(**c, big.size()), big);
  EXPECT_EQ(readN(**c, huge.size()), huge);
  EXPECT_EQ(readN(**c, 3), "xyz");
}

TEST(WsFrames, CloseAndOversizeEndTheStream) {
  // The first oversize length is 0x800001, one byte above 8 MiB. Its literal needs the s suffix,
  // as a plain one would end at the first zero byte. "ab" is a separate literal because a and b
  // would otherwise be read as digits of the hex escape.
  const std::pair<std::string, std::string> cases[] = {
      {serverFrame(0x88, ""), "EOF"},
      {"\x82\x7F\x00\x00\x00\x00\x00\x80\x00\x01"s, "ws frame too large: 8388609"},
      {"\x82\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "ws frame too large: 18446744073709551615"},
      {"\x82\x05" "ab", "unexpected EOF"},
      {"", "EOF"},
  };
  for (const auto& [frame, want] : cases) {
    WsPeer peer([&](int fd) {
      sendAll(fd, acceptResponse(keyOf(readHead(fd))) + frame);
      ::shutdown(fd, SHUT_WR);
      // Only the sending side was shut down, so the client sees the end of its input while the
      // peer can still receive what it writes.
      readClientFrame(fd);
    });
    auto c = upgradeTo(peer.port());
    ASSERT_TRUE(c) << c.error().message();
    uint8_t b[16];
    auto r = (*c)->read(b, sizeof b);
    // The very first read must fail: the two bytes that came of a five-byte payload are not
    // delivered ahead of the error.
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().message(), want);
  }
}

TEST(WsFrames, WritesAreMaskedBinaryMessagesAndCloseSendsACloseFrame) {
  std::vector<ClientFrame> got;
  // Held in an optional so that the test can destroy the peer, and thereby join its thread, before
  // looking at the frames.
  std::optional<WsPeer> peer;
  peer.emplace([&](int fd) {
    sendAll(fd, acceptResponse(keyOf(readHead(fd))));
    // Two writes and one close frame are expected; reading a fixed number lets the script end.
    for (int i = 0; i < 3; ++i) got.push_back(readClientFrame(fd));
  });
  auto c = upgradeTo(peer->port());
  ASSERT_TRUE(c) << c.error().message();
  // The first size that needs the eight-byte length, which lenBytes confirms below.
  std::string big(65536, 'q');
  auto w = (*c)->write(reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 3u);
  ASSERT_TRUE((*c)->write(reinterpret_cast<const uint8_t*>(big.data()), big.size()));
  (*c)->close();
  (*c)->close();
  // The script's thread appends to got, so the vector may be read only after this.
  peer.reset();  // joins the script
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].byte0, 0x82);
  EXPECT_TRUE(got[0].masked);
  EXPECT_EQ(got[0].payload, "abc");
  EXPECT_EQ(got[1].lenBytes, 8u);
  EXPECT_EQ(got[1].payload, big);
  EXPECT_EQ(got[2].byte0, 0x88);
  EXPECT_EQ(got[2].payload, "");
}

// An in-memory connection: reads hand out the scripted chunks in order (a
// chunk marked `now` is also available to readNoWait), then end of stream;
// writes are recorded one by one.
class ScriptedStream final : public DataStream {
 public:
  struct Chunk {
    std::string bytes;
    bool now = false;
  };
  explicit ScriptedStream(std::deque<Chunk> chunks) : chunks_(std::move(chunks)) {}
  // One call takes from the front chunk alone, so each chunk boundary is also a read boundary.
  Result<size_t> read(uint8_t* buf, size_t n) override {
    if (chunks_.empty()) return fail(Error("EOF", ErrorKind::EndOfStream));
    return take(buf, n);
  }
  // Zero means nothing is ready. A front chunk without the mark also hides marked ones behind it.
  size_t readNoWait(uint8_t* buf, size_t n) override {
    if (chunks_.empty() || !chunks_.front().now) return 0;
    return take(buf, n);
  }
  Result<size_t> write(const uint8_t* buf, size_t n) override {
    // One entry per call, which lets a test count writes as well as check their bytes.
    writes.emplace_back(reinterpret_cast<const char*>(buf), n);
    return n;
  }
  void setDeadline(SteadyTime) override {}
  Status close() override { return {}; }
  std::vector<std::string> writes;

 private:
  // Needs a non-empty queue, which both callers check. What doesn't fit stays at the front: a
  // 5-byte chunk read with n = 3 gives 3 bytes, then 2.
  size_t take(uint8_t* buf, size_t n) {
    Chunk& c = chunks_.front();
    size_t k = std::min(n, c.bytes.size());
    std::memcpy(buf, c.bytes.data(), k);
    c.bytes.erase(0, k);
    if (c.bytes.empty()) chunks_.pop_front();
    return k;
  }
  std::deque<Chunk> chunks_;
};

std::string maskedServerFrame(uint8_t first, const std::string& payload, const uint8_t key[4]) {
  std::string f = serverFrame(first, payload);
  // Taking the header length as the difference makes this work for all three length forms; the key
  // goes between header and payload.
  size_t hlen = f.size() - payload.size();
  f[1] = char(f[1] | 0x80);
  std::string out = f.substr(0, hlen) + std::string(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += char(payload[i] ^ key[i & 3]);
  return out;
}

// Client frames from the bytes of one write, unmasked.
std::vector<ClientFrame> parseClientFrames(std::string bytes) {
  std::vector<ClientFrame> out;
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  // The bytes can exceed what the socket buffer holds, so writing on this thread before reading
  // could block for good.
  std::jthread writer([&] {
    sendAll(fds[0], bytes);
    ::shutdown(fds[0], SHUT_WR);
  });
  for (;;) {
    ClientFrame f = readClientFrame(fds[1]);
    // A non-final continuation without payload would look the same, so this suits only input that
    // has no frame with a zero first byte.
    if (f.byte0 == 0) break;
    out.push_back(f);
  }
  // Joins the writer before the descriptors it uses are closed.
  writer = {};
  ::close(fds[0]);
  ::close(fds[1]);
  return out;
}

std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // i * 131 repeats every 256 bytes, so i >> 8 is added to make blocks differ and expose data
  // shifted by a whole block. With seed 3, index 0 gives 21 and index 256 gives 22.
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
  return s;
}

TEST(WsFrames, MaskCopyMatchesBytewiseForEveryLengthAndPhase) {
  const uint8_t key[4] = {0x12, 0x9A, 0xF0, 0x07};
  std::string src = pattern(41, 3);
  // The phase is the key position of the first byte, as when a payload is resumed midway: with
  // phase 3 the first byte uses key[3] and the second key[0].
  for (size_t phase = 0; phase < 4; ++phase)
    for (size_t n = 0; n <= src.size(); ++n) {
      std::string dst(n, '\0');
      wsMaskCopy(reinterpret_cast<uint8_t*>(dst.data()), reinterpret_cast<const uint8_t*>(src.data()), n, key, phase);
      for (size_t i = 0; i < n; ++i)
        ASSERT_EQ(uint8_t(dst[i]), uint8_t(src[i]) ^ key[(phase + i) & 3]) << "n=" << n << " phase=" << phase;
    }
}

// Masked and unmasked messages, one larger than the reader, arriving in odd
// pieces and read in odd sizes, make the same byte stream.
TEST(WsFrames, PayloadSurvivesAnySplitOfFramesAndReads) {
  const uint8_t key[4] = {0xA1, 0x02, 0x7C, 0xE3};
  const std::string payloads[] = {pattern(5, 1), pattern(126, 2), pattern(kWSReaderSize + 12345, 3), pattern(70001, 4),
                                  pattern(3, 5)};
  std::string wire, want;
  for (size_t i = 0; i < std::size(payloads); ++i) {
    // Even messages are masked and odd ones are not, so a key left over from one frame would spoil
    // the next.
    wire += i % 2 ? serverFrame(0x82, payloads[i]) : maskedServerFrame(0x82, payloads[i], key);
    want += payloads[i];
  }
  // Pieces of 7 bytes cut through headers and keys as well as payloads.
  for (size_t piece : {size_t(1) << 20, size_t(7), size_t(65537)}) {
    for (size_t readSize : {size_t(3), size_t(1500), size_t(1) << 20}) {
      std::deque<ScriptedStream::Chunk> chunks;
      for (size_t off = 0; off < wire.size(); off += piece) chunks.push_back({wire.substr(off, piece), false});
      WSClientConn c(std::make_unique<ScriptedStream>(std::move(chunks)), {});
      std::string got;
      std::vector<uint8_t> buf(readSize);
      for (;;) {
        auto r = c.read(buf.data(), buf.size());
        if (!r) {
          // The wire ends on a frame boundary, so the end is a plain EOF and not an unexpected
          // one.
          EXPECT_EQ(r.error().message(), "EOF");
          break;
        }
        got.append(reinterpret_cast<const char*>(buf.data()), *r);
      }
      ASSERT_EQ(got.size(), want.size()) << "piece " << piece << " read " << readSize;
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print both long strings.
      EXPECT_TRUE(got == want) << "piece " << piece << " read " << readSize;
    }
  }
}

TEST(WsFrames, OneReadTakesTheBufferedMessagesUpToAControlFrame) {
  std::string wire = serverFrame(0x82, "ab") + serverFrame(0x82, "cd") + serverFrame(0x89, "p") +
                     serverFrame(0x82, "ef") + serverFrame(0x88, "");
  // The connection owns the stream; the raw pointer is kept to inspect writes and is valid while c
  // lives. Only the second chunk is marked as ready, so the first read blocks for "01" and may
  // then take the rest without waiting.
  auto* conn = new ScriptedStream({{serverFrame(0x82, "01")}, {wire, true}});
  WSClientConn c(std::unique_ptr<DataStream>(conn), {});
  uint8_t buf[64];
  auto r = c.read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "01abcd");
  EXPECT_TRUE(conn->writes.empty()) << "the ping waits for the next read";
  // This read answers the ping, delivers "ef" and stops before the close frame, which the third
  // read reports as EOF.
  r = c.read(buf, sizeof buf);
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *r), "ef");
  ASSERT_EQ(conn->writes.size(), 1u);
  auto pong = parseClientFrames(conn->writes[0]);
  ASSERT_EQ(pong.size(), 1u);
  EXPECT_EQ(pong[0].byte0, 0x8A);
  EXPECT_EQ(pong[0].payload, "p");
  r = c.read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(WsFrames, StreamEndingInsideAFrame) {
  // The inputs stop after the header, inside the length field, inside the mask key and inside a
  // payload. The last one has a 10-byte header, so cutting the wire at kWSReaderSize leaves
  // kWSReaderSize - 10 payload bytes.
  const struct {
    std::string wire;
    std::string data;  // delivered before the error
    std::string err;
  } cases[] = {
      {"\x82\x05"s, "", "EOF"},  // nothing of the payload yet
      {"\x82\x7E\x01"s, "", "unexpected EOF"},
      {"\x82\x85\x01\x02"s, "", "unexpected EOF"},
      {serverFrame(0x82, "ok") + "\x82\x05" "ab", "ok", "unexpected EOF"},
      // Larger than the reader: what came is handed out, then the error.
      {serverFrame(0x82, std::string(kWSReaderSize + 10, 'z')).substr(0, kWSReaderSize), std::string(kWSReaderSize - 10, 'z'),
       "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    WSClientConn c(std::make_unique<ScriptedStream>(std::deque<ScriptedStream::Chunk>{{tc.wire}}), {});
    std::string got;
    std::vector<uint8_t> buf(1 << 20);
    Error err("");
    for (;;) {
      auto r = c.read(buf.data(), buf.size());
      if (!r) {
        err = r.error();
        break;
      }
      got.append(reinterpret_cast<const char*>(buf.data()), *r);
    }
    EXPECT_EQ(got, tc.data);
    EXPECT_EQ(err.message(), tc.err);
  }
}

TEST(WsDataTransport, EachPacketIsTwoMessagesAndABatchIsOneWrite) {
  auto* conn = new ScriptedStream({});
  auto ws = std::make_unique<WSClientConn>(std::unique_ptr<DataStream>(conn), std::vector<uint8_t>{});
  WSDataTransport t(std::move(ws));
  std::vector<std::string> packets;
  // Sizes run from 100 to 13400 bytes, covering the one-byte and two-byte length forms.
  for (int i = 0; i < 20; ++i) packets.push_back(pattern(100 + i * 700, i));
  std::vector<SealedPacket> sealed;
  for (const auto& p : packets) sealed.push_back({{reinterpret_cast<const uint8_t*>(p.data()), p.size()}, 0});
  ASSERT_TRUE(t.sendBatch(sealed));
  ASSERT_TRUE(t.send(sealed[0]));
  ASSERT_EQ(conn->writes.size(), 3u) << "16 packets per write, then 4, then the single one";
  std::string all = conn->writes[0] + conn->writes[1] + conn->writes[2];
  auto frames = parseClientFrames(all);
  // 21 packets were sent, 20 in the batch and one alone, each as a length message followed by a
  // data message: 42 frames.
  ASSERT_EQ(frames.size(), 2 * (packets.size() + 1));
  for (size_t i = 0; i <= packets.size(); ++i) {
    // The index wraps at 20, since the single send repeated packet 0.
    const std::string& p = packets[i % packets.size()];
    EXPECT_EQ(frames[2 * i].byte0, 0x82);
    EXPECT_TRUE(frames[2 * i].masked);
    // The size as four big-endian bytes: 800 is sent as 00 00 03 20.
    std::string prefix{char(p.size() >> 24), char(p.size() >> 16), char(p.size() >> 8), char(p.size())};
    EXPECT_EQ(frames[2 * i].payload, prefix);
    EXPECT_TRUE(frames[2 * i + 1].payload == p) << i;
  }

  // A bad size is refused before anything of it is written; what came
  // before it in the batch still goes out.
  conn->writes.clear();
  std::vector<SealedPacket> bad{sealed[0], SealedPacket{{}, 0}};
  auto st = t.sendBatch(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "invalid data frame size 0");
  ASSERT_EQ(conn->writes.size(), 1u);
  // The good packet's length and data messages, with nothing from the empty one.
  EXPECT_EQ(parseClientFrames(conn->writes[0]).size(), 2u);
}

TEST(WsDataTransport, FramesAcrossMessagesAndBufferedFrames) {
  // Three stream frames cut across message boundaries, all already there.
  std::string stream;
  for (const std::string p : {"one", "second", "3"})
    stream += std::string{0, 0, 0, char(p.size())} + p;
  // The stream is 7 + 10 + 5 bytes. The first cut falls inside the length of "one", the second at
  // 7 + 4 = 11, right between the length of "second" and its data. The last message announces a
  // frame of size 0.
  std::string wire = serverFrame(0x82, stream.substr(0, 2)) + serverFrame(0x82, stream.substr(2, 9)) +
                     serverFrame(0x82, stream.substr(11)) + serverFrame(0x82, std::string("\0\0\0\0", 4));
  WSDataTransport t(std::make_unique<WSClientConn>(
      std::make_unique<ScriptedStream>(std::deque<ScriptedStream::Chunk>{{wire}}), std::vector<uint8_t>{}));
  auto text = [](std::span<const uint8_t> s) { return std::string(reinterpret_cast<const char*>(s.data()), s.size()); };
  auto f = t.recv();
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(text(*f), "one");
  auto b = t.recvBuffered();
  // Two layers to check: the result may be an error, and its value may be empty.
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(text(**b), "second");
  b = t.recvBuffered();
  ASSERT_TRUE(b && *b);
  EXPECT_EQ(text(**b), "3");
  b = t.recvBuffered();
  // A zero length is an error and not an empty frame.
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "invalid data frame size 0");
}

}  // namespace
}  // namespace q7
