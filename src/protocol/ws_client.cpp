/*
 * Opens a WebSocket client connection over TLS and carries sealed packets through it as
 * length-prefixed binary messages. dialWS connects, runs TLS and calls wsUpgrade, which checks the
 * server's answer and hands bytes read past the HTTP head to WSClientConn. There read() joins the
 * payloads of data frames into one byte stream, dropping message boundaries, while nextFrame deals
 * with control frames on the way. WSDataTransport sends each packet as two messages, a 4-byte
 * length and the body. Pongs are written from the reading side, so all frame writers share one
 * buffer and mask pool under writeMu_.
 */
#include "protocol/ws_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "base/bytes.h"
#include "base/casefold.h"
#include "base/crypto.h"
#include "base/gotext.h"
#include "protocol/session.h"
#include "base/socket.h"
#include "protocol/tls_stream.h"

namespace q7 {
namespace {

// Fixed by RFC 6455. Both sides hash it with the key, so any other value makes the check in
// wsUpgrade fail.
constexpr const char* kWSGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr const char* kWSUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

// Keeps the EndOfStream kind, so a caller testing the kind still sees the end of the stream and
// only the text differs.
Error unexpectedEOF() { return Error("unexpected EOF", ErrorKind::EndOfStream); }

struct ResponseHead {
  std::string status;  // "101 Switching Protocols"
  int code = 0;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The status line and header fields of an HTTP/1.x response head (without
// its final empty line).
Result<ResponseHead> parseResponseHead(std::string_view head) {
  ResponseHead out;
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos || !line.starts_with("HTTP/"))
    return fail(fmt::format("malformed HTTP response {}", goQuote(line)));
  out.status = std::string(trimSpace(line.substr(sp + 1)));
  std::string_view code = std::string_view(out.status).substr(0, out.status.find(' '));
  // Exactly three digits are required, which keeps the sum below within 0 to 999: "101" gives 100
  // + 0 + 1.
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(fmt::format("malformed HTTP status code {}", goQuote(code)));
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  // eol is the line break before the next field. The last field has none after it, since the head
  // is passed without its empty line; find then gives npos, the field runs to the end and the loop
  // stops.
  while (eol != std::string_view::npos) {
    size_t start = eol + 2;
    eol = head.find("\r\n", start);
    std::string_view field = head.substr(start, eol == std::string_view::npos ? head.npos : eol - start);
    if (field.empty()) continue;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return fail(fmt::format("malformed MIME header line: {}", field));
    out.headers.emplace_back(std::string(trimSpace(field.substr(0, colon))),
                             std::string(trimSpace(field.substr(colon + 1))));
  }
  return out;
}

// Names match without regard to case, and the first of several equal fields wins. The pointer
// leads into h and lives only as long as it.
const std::string* headerValue(const ResponseHead& h, std::string_view name) {
  for (const auto& [k, v] : h.headers)
    if (equalFold(k, name)) return &v;
  return nullptr;
}

}  // namespace

std::string wsHostFromConfig(std::string_view host) {
  std::string_view h = trimSpace(host);
  size_t colon = h.rfind(':');
  // A colon with a ']' somewhere after it belongs to an IPv6 literal, not to a port. So
  // "[::1]:443" loses ":443" and "[::1]" keeps its colons; both end as "::1" once the brackets go.
  if (colon != std::string_view::npos && colon != 0 && h.substr(colon + 1).find(']') == std::string_view::npos)
    h = h.substr(0, colon);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

// Hashes the base64 text of the key exactly as sent in the request, not the 16 bytes behind it.
std::string wsAcceptFor(std::string_view key) {
  std::string text(key);
  text += kWSGUID;
  auto digest = sha1(text);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string wsUpgradeRequest(std::string_view host, std::string_view path, std::string_view key) {
  return fmt::format(
      "GET {} HTTP/1.1\r\nHost: {}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: {}\r\n"
      "Sec-WebSocket-Version: 13\r\nUser-Agent: {}\r\nAccept: */*\r\n\r\n",
      path, host, key, kWSUserAgent);
}

// phase is the count of payload bytes already processed, modulo 4, so a payload can be handled in
// pieces. With phase 3 and mask a b c d the pattern is d a b c d a b c; it repeats every 4 bytes
// and so fits each 8-byte step unchanged. dst may equal src, because each word is loaded before it
// is stored.
void wsMaskCopy(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t mask[4], size_t phase) {
  uint8_t rot[8];
  for (size_t i = 0; i < 8; ++i) rot[i] = mask[(phase + i) & 3];
  uint64_t word;
  std::memcpy(&word, rot, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    std::memcpy(&v, src + i, 8);
    v ^= word;
    std::memcpy(dst + i, &v, 8);
  }
  // i is a multiple of 8 here, so the pattern restarts at rot[0]: with n = 13, bytes 8 to 12 use
  // rot[0] to rot[4].
  for (; i < n; ++i) dst[i] = src[i] ^ rot[i & 7];
}

// out needs room for kWSMaxClientHeader plus the payload; the result is the length really used.
// Bit 0x80 of the first byte marks a final frame, so each message is a single frame.
size_t wsPutClientFrame(uint8_t* out, uint8_t opcode, std::span<const uint8_t> payload, const uint8_t mask[4]) {
  size_t n = payload.size();
  size_t h = 0;
  out[h++] = static_cast<uint8_t>(0x80 | opcode);
  // The shortest length form is used, as the protocol demands: with the mask, the header takes 6
  // bytes for a payload of 125, 8 for 126 and 14 for 65536. 0xFE and 0xFF are the mask bit joined
  // with the markers 126 and 127.
  if (n <= 125) {
    out[h++] = static_cast<uint8_t>(0x80 | n);
  } else if (n <= 65535) {
    out[h++] = 0xFE;
    storeBE16(out + h, static_cast<uint16_t>(n));
    h += 2;
  } else {
    out[h++] = 0xFF;
    storeBE64(out + h, uint64_t(n));
    h += 8;
  }
  std::memcpy(out + h, mask, 4);
  h += 4;
  if (n > 0) wsMaskCopy(out + h, payload.data(), n, mask, 0);
  return h + n;
}

void wsEncodeClientFrame(uint8_t opcode, std::span<const uint8_t> payload, const uint8_t mask[4],
                         std::vector<uint8_t>& out) {
  out.resize(kWSMaxClientHeader + payload.size());
  out.resize(wsPutClientFrame(out.data(), opcode, payload, mask));
}

WSClientConn::WSClientConn(std::unique_ptr<DataStream> conn, std::vector<uint8_t> buffered)
    : conn_(std::move(conn)), rbuf_(std::max(kWSReaderSize, buffered.size())) {
  std::copy(buffered.begin(), buffered.end(), rbuf_.begin());
  rend_ = buffered.size();
}

WSClientConn::~WSClientConn() { close(); }

// Like io.ReadFull on each part of a frame: the stream ending before the
// first byte of a part is "EOF", part way through one "unexpected EOF".
Status WSClientConn::fill(size_t need, bool eofClean) {
  if (rend_ - rpos_ >= need) return {};
  // need must not exceed the size of rbuf_, or the loop below would run out of room. Moving the
  // unread bytes to the front makes pointers into rbuf_ stale, which is why nextFrame reloads h
  // after a fill.
  if (rbuf_.size() - rpos_ < need) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ - rpos_ < need) {
    // Asks for all the free room rather than just need, so following frames often arrive with the
    // same read.
    auto n = conn_->read(rbuf_.data() + rend_, rbuf_.size() - rend_);
    if (!n) {
      if (hasKind(n.error(), ErrorKind::EndOfStream) && !eofClean) return fail(unexpectedEOF());
      return fail(n.error());
    }
    rend_ += *n;
  }
  return {};
}

// The payload must be unmasked already, because the pong echoes it under a mask of its own. A
// close frame is reported as the end of the stream.
Status WSClientConn::controlFrame(uint8_t opcode, uint8_t* payload, size_t len) {
  switch (opcode) {
    case kOpClose:
      return fail(Error("EOF", ErrorKind::EndOfStream));
    case kOpPing:
      (void)writeFrame(kOpPong, {payload, len});
      return {};
    default:  // pong, reserved opcodes
      return {};
  }
}

// Called only when the previous frame's payload is used up. With noWait it neither reads from the
// connection nor consumes a frame it cannot deliver: read() already holds bytes for its caller,
// and an error or a wait would hold them back. Stop leaves that frame for the next read().
Result<WSClientConn::Next> WSClientConn::nextFrame(bool noWait) {
  for (;;) {
    // The header, part by part: 2 bytes, the extended length, the key.
    size_t have = rend_ - rpos_;
    if (have < 2) {
      if (noWait) return Next::Stop;
      if (auto st = fill(2, have == 0); !st) return fail(st.error());
    }
    const uint8_t* h = rbuf_.data() + rpos_;
    uint8_t opcode = h[0] & 0x0F;
    bool masked = h[1] & 0x80;
    // A 7-bit length of 126 means the real one follows in 2 bytes, 127 in 8. Bytes 7E 01 00 after
    // the opcode byte thus give ext = 2 and len = 256.
    size_t ext = (h[1] & 0x7F) == 126 ? 2 : (h[1] & 0x7F) == 127 ? 8 : 0;
    if (ext > 0 && rend_ - rpos_ < 2 + ext) {
      if (noWait) return Next::Stop;
      if (auto st = fill(2 + ext, rend_ - rpos_ == 2); !st) return fail(st.error());
      h = rbuf_.data() + rpos_;
    }
    uint64_t len = ext == 2 ? loadBE16(h + 2) : ext == 8 ? loadBE64(h + 2) : (h[1] & 0x7F);
    // Tested before len is used in a sum or an allocation, as it comes straight from the peer.
    if (len > kWSMaxFrame) {
      if (noWait) return Next::Stop;
      return fail(fmt::format("ws frame too large: {}", len));
    }
    size_t hlen = 2 + ext + (masked ? 4 : 0);
    bool data = opcode == kOpContinuation || opcode == kOpText || opcode == kOpBinary;
    bool fits = hlen + len <= rbuf_.size();
    if (noWait && (!data || !fits || rend_ - rpos_ < hlen + len)) return Next::Stop;
    if (rend_ - rpos_ < hlen) {
      if (auto st = fill(hlen, rend_ - rpos_ == 2 + ext); !st) return fail(st.error());
      h = rbuf_.data() + rpos_;
    }
    uint8_t key[4] = {0, 0, 0, 0};
    if (masked) std::memcpy(key, h + 2 + ext, 4);
    // A data frame's payload is handed out by the reads that follow: from
    // the reader (direct false) or, past what it holds, from the stream.
    auto startData = [&](bool direct) {
      left_ = len;
      std::memcpy(key_, key, 4);
      masked_ = masked;
      phase_ = 0;
      direct_ = direct;
      return Next::Data;
    };

    if (fits) {
      // The whole frame in the reader before any of it counts.
      if (rend_ - rpos_ < hlen + len)
        if (auto st = fill(hlen + len, rend_ - rpos_ == hlen); !st) return fail(st.error());
      rpos_ += hlen;
      if (data) {
        // Skipped so that Next::Data always means left_ > 0.
        if (len == 0) continue;
        return startData(false);
      }
      uint8_t* p = rbuf_.data() + rpos_;
      // The payload stays readable behind rpos_, since rbuf_ is not moved or refilled before the
      // next round.
      rpos_ += len;
      if (masked) wsMaskCopy(p, p, len, key, 0);
      if (auto st = controlFrame(opcode, p, len); !st) return fail(st.error());
      continue;
    }

    // Larger than the reader: what it holds, then the rest from the stream.
    rpos_ += hlen;
    if (data) return startData(true);
    std::vector<uint8_t> payload(len);
    size_t got = std::min<size_t>(len, rend_ - rpos_);
    std::memcpy(payload.data(), rbuf_.data() + rpos_, got);
    rpos_ += got;
    while (got < len) {
      auto r = conn_->read(payload.data() + got, len - got);
      if (!r) return fail(hasKind(r.error(), ErrorKind::EndOfStream) && got > 0 ? unexpectedEOF() : r.error());
      got += *r;
    }
    if (masked) wsMaskCopy(payload.data(), payload.data(), len, key, 0);
    if (auto st = controlFrame(opcode, payload.data(), len); !st) return fail(st.error());
  }
}

// Blocks only while it has nothing to return. With n = 10 and frames of 4 and 3 bytes buffered, it
// copies 4, then 3, finds no more waiting and returns 7.
Result<size_t> WSClientConn::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  size_t got = 0;
  for (;;) {
    if (left_ > 0) {
      // The reader may also hold the start of the next frame, so left_ sets the limit.
      size_t inReader = static_cast<size_t>(std::min<uint64_t>(left_, rend_ - rpos_));
      if (inReader == 0) {
        // Only a frame larger than the reader gets here.
        if (got > 0) return got;
        // Reads straight into the caller's buffer. Going past left_ would take the next frame's
        // header for payload.
        size_t want = static_cast<size_t>(std::min<uint64_t>(left_, n));
        auto r = conn_->read(buf, want);
        if (!r) return fail(hasKind(r.error(), ErrorKind::EndOfStream) ? unexpectedEOF() : r.error());
        if (masked_) wsMaskCopy(buf, buf, *r, key_, phase_);
        phase_ = (phase_ + *r) & 3;
        left_ -= *r;
        return *r;
      }
      size_t take = std::min(inReader, n - got);
      if (masked_) {
        wsMaskCopy(buf + got, rbuf_.data() + rpos_, take, key_, phase_);
        phase_ = (phase_ + take) & 3;
      } else {
        std::memcpy(buf + got, rbuf_.data() + rpos_, take);
      }
      rpos_ += take;
      left_ -= take;
      got += take;
      // The rest of a direct frame has to come from the stream, which could block, so the bytes in
      // hand are returned first.
      if (got == n || (left_ > 0 && direct_)) return got;
      continue;
    }
    auto next = nextFrame(got > 0);
    if (!next) return fail(next.error());
    if (*next == Next::Stop) {
      // Whatever the connection holds already joins this read: a reader
      // that drains it in one go hands the caller more frames per call.
      if (rpos_ > 0 && rbuf_.size() - rend_ < rbuf_.size() / 4) {
        std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
        rend_ -= rpos_;
        rpos_ = 0;
      }
      // Stop may also come from a control frame, which more bytes cannot clear. The loop still
      // ends, because either the connection has nothing ready or rbuf_ becomes full.
      size_t more = rend_ < rbuf_.size() ? conn_->readNoWait(rbuf_.data() + rend_, rbuf_.size() - rend_) : 0;
      if (more == 0) return got;
      rend_ += more;
    }
  }
}

// Call with writeMu_ held. Growing drops the old contents, so the whole size must be reserved
// before the first frame is built.
uint8_t* WSClientConn::reserveWrite(size_t n) {
  if (wcap_ < n) {
    wcap_ = std::max<size_t>(n, 65536);
    wbuf_ = std::make_unique_for_overwrite<uint8_t[]>(wcap_);
  }
  return wbuf_.get();
}

// Call with writeMu_ held. Random bytes are drawn a pool at a time and used 4 per frame; the
// equality test relies on the pool's size being a multiple of 4. If the draw fails, maskPos_ stays
// at the end, so old masks are not used again.
Status WSClientConn::nextMask(uint8_t mask[4]) {
  if (maskPos_ == sizeof masks_) {
    if (auto st = randomBytes(masks_, sizeof masks_); !st) return st;
    maskPos_ = 0;
  }
  std::memcpy(mask, masks_ + maskPos_, 4);
  maskPos_ += 4;
  return {};
}

// The lock covers both building and writing, so frames from two threads cannot mix on the stream.
Status WSClientConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::lock_guard lk(writeMu_);
  uint8_t mask[4];
  if (auto st = nextMask(mask); !st) return st;
  uint8_t* out = reserveWrite(kWSMaxClientHeader + payload.size());
  size_t len = wsPutClientFrame(out, opcode, payload, mask);
  return writeAllStream(*conn_, {out, len});
}

Status WSClientConn::writeMessages(std::span<const std::span<const uint8_t>> parts) {
  std::lock_guard lk(writeMu_);
  size_t total = 0;
  // An upper bound, with the largest header for each part. The frames are then packed tightly:
  // parts of 4 and 1400 bytes become 10 + 1408 = 1418 bytes in one write.
  for (const auto& p : parts) total += kWSMaxClientHeader + p.size();
  uint8_t* out = reserveWrite(total);
  size_t len = 0;
  for (const auto& p : parts) {
    uint8_t mask[4];
    if (auto st = nextMask(mask); !st) return st;
    len += wsPutClientFrame(out + len, kOpBinary, p, mask);
  }
  return writeAllStream(*conn_, {out, len});
}

Result<size_t> WSClientConn::write(const uint8_t* buf, size_t n) {
  if (auto st = writeFrame(kOpBinary, {buf, n}); !st) return fail(st.error());
  return n;
}

Status WSClientConn::close() {
  // Later calls, such as the destructor's, return the stored result, and a call made meanwhile
  // waits for the first to finish.
  std::call_once(closeOnce_, [this] {
    // A writer stuck on a full connection holds the lock: skip the close
    // frame rather than wait behind it.
    if (writeMu_.try_lock()) {
      uint8_t mask[4];
      if (nextMask(mask)) {
        uint8_t* out = reserveWrite(kWSMaxClientHeader);
        (void)writeAllStream(*conn_, {out, wsPutClientFrame(out, kOpClose, {}, mask)});
      }
      writeMu_.unlock();
    }
    closeResult_ = conn_->close();
  });
  return closeResult_;
}

Result<std::unique_ptr<WSClientConn>> wsUpgrade(std::unique_ptr<DataStream> conn, const std::string& host,
                                                const std::string& path, std::chrono::milliseconds limit) {
  conn->setDeadline(std::chrono::steady_clock::now() + limit);
  auto closeWith = [&](Error e) {
    conn->close();
    return fail(std::move(e));
  };

  uint8_t raw[16];
  if (auto st = randomBytes(raw, sizeof raw); !st) return closeWith(st.error());
  std::string key = base64Encode(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
  std::string req = wsUpgradeRequest(host, path, key);
  if (auto st = writeAllStream(*conn, {reinterpret_cast<const uint8_t*>(req.data()), req.size()}); !st)
    return closeWith(st.error());

  // Read up to the end of the head; whatever follows it is the first bytes
  // of the WebSocket stream.
  std::vector<uint8_t> buf(kWSReaderSize);
  size_t have = 0, headEnd = std::string_view::npos;
  while (headEnd == std::string_view::npos) {
    if (have == buf.size()) return closeWith(wrap("ws upgrade: ", Error("bufio: buffer full")));
    auto n = conn->read(buf.data() + have, buf.size() - have);
    if (!n) {
      Error e = n.error();
      if (have > 0 && hasKind(e, ErrorKind::EndOfStream)) e = unexpectedEOF();
      return closeWith(wrap("ws upgrade: ", e));
    }
    // The end mark may be split between two reads, so the search steps back 3 bytes. With 100
    // bytes ending in CR LF CR and a LF arriving next, it starts at 97 and finds the mark there.
    size_t from = have >= 3 ? have - 3 : 0;
    have += *n;
    std::string_view sv(reinterpret_cast<const char*>(buf.data()), have);
    headEnd = sv.find("\r\n\r\n", from);
  }
  std::string_view headText(reinterpret_cast<const char*>(buf.data()), headEnd);
  auto head = parseResponseHead(headText);
  if (!head) return closeWith(wrap("ws upgrade: ", head.error()));
  if (head->code != 101) return closeWith(Error("ws upgrade отклонён: " + head->status));
  const std::string* accept = headerValue(*head, "Sec-WebSocket-Accept");
  // Shows that the answer was computed from this request's key, which a stored or plain HTTP reply
  // would not match.
  if (!accept || *accept != wsAcceptFor(key)) return closeWith(Error("ws upgrade: неверный Sec-WebSocket-Accept"));

  // The limit covered only the upgrade; left in place, it would cut off later reads and writes.
  conn->setDeadline(SteadyTime{});
  std::vector<uint8_t> rest(buf.begin() + static_cast<ptrdiff_t>(headEnd + 4),
                            buf.begin() + static_cast<ptrdiff_t>(have));
  return std::make_unique<WSClientConn>(std::move(conn), std::move(rest));
}

// The limit starts anew for the connect, the TLS handshake and the upgrade, so the whole call can
// take longer than limit.
Result<std::unique_ptr<WSClientConn>> dialWS(const std::string& host, const std::string& path,
                                             std::chrono::milliseconds limit) {
  auto sock = dialTCP(host, kWSPort, limit);
  if (!sock) return fail(sock.error());
  (*sock)->setDeadline(std::chrono::steady_clock::now() + limit);
  auto tls = tlsClient(std::move(*sock), host);
  if (!tls) return fail(wrap("ws tls: ", tls.error()));
  return wsUpgrade(std::move(*tls), host, path, limit);
}

Status Session::openWSData(const std::string& host) {
  auto conn = dialWS(wsHostFromConfig(host), kWSDataPath, kWSDataDialLimit);
  if (!conn) return fail(conn.error());
  // Replaced only after success, so a failed dial leaves the current transport as it was.
  transport = std::make_unique<WSDataTransport>(std::move(*conn));
  return {};
}

// --- data transport ---

namespace {
Error invalidDataSize(uint64_t n) { return Error(fmt::format("invalid data frame size {}", n)); }
}  // namespace

Status WSDataTransport::send(SealedPacket packet) { return sendBatch({&packet, 1}); }

Status WSDataTransport::sendBatch(std::span<const SealedPacket> packets) {
  // Up to 16 packets (32 messages) per write.
  constexpr size_t kChunk = 16;
  // The parts are views into these prefixes and the packets, so both must stay unchanged until
  // writeMessages returns.
  uint8_t prefixes[kChunk][4];
  std::span<const uint8_t> parts[2 * kChunk];
  while (!packets.empty()) {
    size_t k = std::min(packets.size(), kChunk);
    for (size_t i = 0; i < k; ++i) {
      const auto& b = packets[i].bytes;
      // With a bad packet at index 3, packets 0 to 2 are sent first; the next round then meets it
      // at index 0 and fails.
      if (b.empty() || b.size() > kMaxStreamFrame) {
        if (i == 0) return fail(invalidDataSize(b.size()));
        k = i;  // what comes before it still goes out
        break;
      }
      // Big-endian length: a packet of 300 bytes gets 00 00 01 2C.
      storeBE32(prefixes[i], uint32_t(b.size()));
      parts[2 * i] = std::span<const uint8_t>(prefixes[i], 4);
      parts[2 * i + 1] = b;
    }
    if (auto st = conn_->writeMessages({parts, 2 * k}); !st) return st;
    packets = packets.subspan(k);
  }
  return {};
}

Result<std::optional<std::span<const uint8_t>>> WSDataTransport::recvBuffered() {
  using Out = std::optional<std::span<const uint8_t>>;
  auto f = reader_.bufferedFrame();
  // No frame ready is not an error: the caller gets an empty optional.
  if (!f) return Out{};
  if (!*f) return fail(f->error());
  return Out(**f);
}

}  // namespace q7
