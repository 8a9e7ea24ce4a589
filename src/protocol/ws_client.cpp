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
#include "protocol/stream_transport.h"
#include "protocol/tls_stream.h"

namespace q7 {
namespace {

constexpr const char* kWSGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr const char* kWSUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36";

constexpr uint8_t kOpContinuation = 0, kOpText = 1, kOpBinary = 2, kOpClose = 8, kOpPing = 9, kOpPong = 10;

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
  if (code.size() != 3 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail(fmt::format("malformed HTTP status code {}", goQuote(code)));
  out.code = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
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

const std::string* headerValue(const ResponseHead& h, std::string_view name) {
  for (const auto& [k, v] : h.headers)
    if (equalFold(k, name)) return &v;
  return nullptr;
}

}  // namespace

std::string wsHostFromConfig(std::string_view host) {
  std::string_view h = trimSpace(host);
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && colon != 0 && h.substr(colon + 1).find(']') == std::string_view::npos)
    h = h.substr(0, colon);
  while (!h.empty() && (h.front() == '[' || h.front() == ']')) h.remove_prefix(1);
  while (!h.empty() && (h.back() == '[' || h.back() == ']')) h.remove_suffix(1);
  return std::string(h);
}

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

void wsEncodeClientFrame(uint8_t opcode, std::span<const uint8_t> payload, const uint8_t mask[4],
                         std::vector<uint8_t>& out) {
  size_t n = payload.size();
  out.clear();
  out.push_back(static_cast<uint8_t>(0x80 | opcode));
  if (n <= 125) {
    out.push_back(static_cast<uint8_t>(0x80 | n));
  } else if (n <= 65535) {
    out.push_back(0xFE);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0xFF);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(uint64_t(n) >> (8 * i)));
  }
  out.insert(out.end(), mask, mask + 4);
  size_t base = out.size();
  out.resize(base + n);
  for (size_t i = 0; i < n; ++i) out[base + i] = payload[i] ^ mask[i & 3];
}

WSClientConn::WSClientConn(std::unique_ptr<DataStream> conn, std::vector<uint8_t> buffered)
    : conn_(std::move(conn)), rbuf_(std::max(kWSReaderSize, buffered.size())) {
  std::copy(buffered.begin(), buffered.end(), rbuf_.begin());
  rend_ = buffered.size();
}

WSClientConn::~WSClientConn() { close(); }

Status WSClientConn::fill(size_t need) {
  if (rend_ - rpos_ >= need) return {};
  if (rpos_ > 0) {
    std::memmove(rbuf_.data(), rbuf_.data() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < need) {
    auto n = conn_->read(rbuf_.data() + rend_, rbuf_.size() - rend_);
    if (!n) return fail(n.error());
    rend_ += *n;
  }
  return {};
}

// Like io.ReadFull: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends part way.
Status WSClientConn::readExact(uint8_t* out, size_t n) {
  size_t off = 0;
  while (off < n) {
    if (rpos_ == rend_) {
      size_t left = n - off;
      if (left >= rbuf_.size()) {
        // Too big for the reader: straight into the destination.
        auto r = conn_->read(out + off, left);
        if (!r) return fail(off > 0 && hasKind(r.error(), ErrorKind::EndOfStream) ? unexpectedEOF() : r.error());
        off += *r;
        continue;
      }
      if (auto st = fill(1); !st)
        return fail(off > 0 && hasKind(st.error(), ErrorKind::EndOfStream) ? unexpectedEOF() : st.error());
    }
    size_t take = std::min(n - off, rend_ - rpos_);
    std::memcpy(out + off, rbuf_.data() + rpos_, take);
    rpos_ += take;
    off += take;
  }
  return {};
}

Status WSClientConn::readFrame() {
  for (;;) {
    uint8_t hdr[2];
    if (auto st = readExact(hdr, 2); !st) return st;
    uint8_t opcode = hdr[0] & 0x0F;
    uint64_t len = hdr[1] & 0x7F;
    if (len == 126) {
      uint8_t b[2];
      if (auto st = readExact(b, 2); !st) return st;
      len = loadBE16(b);
    } else if (len == 127) {
      uint8_t b[8];
      if (auto st = readExact(b, 8); !st) return st;
      len = loadBE64(b);
    }
    if (len > kWSMaxFrame) return fail(fmt::format("ws frame too large: {}", len));
    uint8_t key[4] = {0, 0, 0, 0};
    bool masked = hdr[1] & 0x80;
    if (masked)
      if (auto st = readExact(key, 4); !st) return st;
    pending_.resize(len);
    pendingPos_ = 0;
    if (len > 0)
      if (auto st = readExact(pending_.data(), len); !st) return st;
    if (masked)
      for (size_t i = 0; i < len; ++i) pending_[i] ^= key[i & 3];

    switch (opcode) {
      case kOpContinuation:
      case kOpText:
      case kOpBinary:
        if (len == 0) continue;
        return {};
      case kOpClose:
        pending_.clear();
        return fail(Error("EOF", ErrorKind::EndOfStream));
      case kOpPing: {
        // The payload must outlive the frame we send back; pending_ is ours.
        (void)writeFrame(kOpPong, pending_);
        pending_.clear();
        continue;
      }
      default:
        pending_.clear();
        continue;
    }
  }
}

Result<size_t> WSClientConn::read(uint8_t* buf, size_t n) {
  if (n == 0) return size_t{0};
  if (pendingPos_ >= pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
    if (auto st = readFrame(); !st) {
      pending_.clear();
      return fail(st.error());
    }
  }
  size_t take = std::min(n, pending_.size() - pendingPos_);
  std::memcpy(buf, pending_.data() + pendingPos_, take);
  pendingPos_ += take;
  return take;
}

Status WSClientConn::writeFrame(uint8_t opcode, std::span<const uint8_t> payload) {
  std::lock_guard lk(writeMu_);
  uint8_t mask[4];
  if (auto st = randomBytes(mask, sizeof mask); !st) return st;
  wsEncodeClientFrame(opcode, payload, mask, wbuf_);
  return writeAllStream(*conn_, wbuf_);
}

Result<size_t> WSClientConn::write(const uint8_t* buf, size_t n) {
  if (auto st = writeFrame(kOpBinary, {buf, n}); !st) return fail(st.error());
  return n;
}

Status WSClientConn::close() {
  std::call_once(closeOnce_, [this] {
    // A writer stuck on a full connection holds the lock: skip the close
    // frame rather than wait behind it.
    if (writeMu_.try_lock()) {
      uint8_t mask[4];
      if (randomBytes(mask, sizeof mask)) {
        wsEncodeClientFrame(kOpClose, {}, mask, wbuf_);
        (void)writeAllStream(*conn_, wbuf_);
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
  if (!accept || *accept != wsAcceptFor(key)) return closeWith(Error("ws upgrade: неверный Sec-WebSocket-Accept"));

  conn->setDeadline(SteadyTime{});
  std::vector<uint8_t> rest(buf.begin() + static_cast<ptrdiff_t>(headEnd + 4),
                            buf.begin() + static_cast<ptrdiff_t>(have));
  return std::make_unique<WSClientConn>(std::move(conn), std::move(rest));
}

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
  transport = std::make_unique<StreamTransport>(std::move(*conn));
  return {};
}

}  // namespace q7
