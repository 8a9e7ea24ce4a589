/*
 * Runs one sealed request and answer with the control server. aeadControl syncs the server clock,
 * packs the JSON with a timestamp, nonce and padding, seals it into a frame and opens a WebSocket
 * or TCP connection. aeadExchange does the rest on either carrier through two callbacks: it sends
 * the frame, reads the answer's, opens it, cuts out the JSON and decodes it. A frame is a salt, a
 * 16-bit big-endian body length, then the ciphertext with its tag. Requests and answers use the
 * same secret but separate label settings, so sealing and opening a frame need the same label.
 */
#include "protocol/control_channel.h"

#include <array>

#include "base/bytes.h"
#include "base/gotext.h"
#include "protocol/address_diagnostics.h"
#include "protocol/server_clock.h"
#include "protocol/ws_client.h"
#include "settings/settings.h"

namespace q7 {
namespace {

Result<std::string> randomString(size_t n) {
  std::string s(n, '\0');
  if (auto st = randomBytes(reinterpret_cast<uint8_t*>(s.data()), n); !st) return fail(st.error());
  return s;
}

// AES-GCM must not repeat a nonce under one key. The nonce can stay fixed here because
// sealAeadFrame draws a new salt, and so derives a new key, for each frame.
const std::array<uint8_t, Aead::kNonceSize> kZeroNonce{};

}  // namespace

Result<std::string> aeadDeriveKey(std::string_view secret, std::string_view salt, std::string_view label) {
  return hkdfSha256(secret, salt, label, 32);
}

// Uses the first 16 of the 32 bytes that aeadDeriveKey yields, which is the key size of AES-128.
Result<std::unique_ptr<Aead>> aeadCipher(std::string_view key) {
  if (key.size() < 16) return fail("aead: key too short");
  return Aead::create(Aead::Algo::Aes128Gcm, key.substr(0, 16));
}

Result<std::string> sealAeadFrame(std::string_view secret, std::string_view label, std::string_view plaintext) {
  // The length field cannot describe more; cutting it would desynchronise the peer.
  if (plaintext.size() + Aead::kTagSize > kAeadMaxBody) return fail("aead frame too large");
  auto salt = randomString(kAeadSaltSize);
  if (!salt) return fail(salt.error());
  auto key = aeadDeriveKey(secret, *salt, label);
  if (!key) return fail(key.error());
  auto cipher = aeadCipher(*key);
  if (!cipher) return fail(cipher.error());
  size_t bodyLen = plaintext.size() + Aead::kTagSize;
  std::string frame = *salt;
  appendBE16(frame, static_cast<uint16_t>(bodyLen));
  frame.resize(kAeadHeaderSize + bodyLen);
  // Taken after the resize, which may move the string's storage.
  auto* out = reinterpret_cast<uint8_t*>(frame.data()) + kAeadHeaderSize;
  if (auto st = (*cipher)->seal(kZeroNonce.data(), reinterpret_cast<const uint8_t*>(plaintext.data()),
                                plaintext.size(), out);
      !st)
    return fail(st.error());
  return frame;
}

Result<AeadFrameParts> readAeadResponseFrame(const ReadFullFunc& readFull) {
  std::array<uint8_t, kAeadHeaderSize> head{};
  if (auto st = readFull(head.data(), head.size()); !st) return fail(st.error());
  // This length is not authenticated yet, but its 16 bits bound the allocation below to 65535
  // bytes. A body no longer than the tag holds no plaintext and is refused.
  size_t n = loadBE16(head.data() + kAeadSaltSize);
  if (n <= Aead::kTagSize) return fail("aead frame bad length");
  AeadFrameParts parts;
  parts.salt.assign(reinterpret_cast<const char*>(head.data()), kAeadSaltSize);
  parts.body.resize(n);
  if (auto st = readFull(reinterpret_cast<uint8_t*>(parts.body.data()), n); !st) return fail(st.error());
  return parts;
}

Result<AeadFrameParts> readAeadResponseFrame(Socket& conn) {
  return readAeadResponseFrame([&conn](uint8_t* buf, size_t n) { return conn.readFull(buf, n); });
}

Result<std::string> openAeadFrameParts(std::string_view secret, std::string_view label, std::string_view salt,
                                       std::string_view body) {
  // Sizes are unsigned, so a body shorter than the tag would make the subtraction below wrap to a
  // huge length.
  if (body.size() <= Aead::kTagSize) return fail("aead frame bad length");
  auto key = aeadDeriveKey(secret, salt, label);
  if (!key) return fail(key.error());
  auto cipher = aeadCipher(*key);
  if (!cipher) return fail(cipher.error());
  std::string plain(body.size() - Aead::kTagSize, '\0');
  if (auto st = (*cipher)->open(kZeroNonce.data(), reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                                reinterpret_cast<uint8_t*>(plain.data()));
      !st)
    return fail(st.error());
  return plain;
}

// One random byte picks the length, so the pad is 0 to 255 bytes and equal requests can differ in
// size.
Result<std::string> aeadRandomPad() {
  uint8_t n = 0;
  if (auto st = randomBytes(&n, 1); !st) return fail(st.error());
  return randomString(n);
}

// Layout: 8-byte Unix time in seconds, 16-byte nonce, 2-byte JSON length, JSON, pad, with
// big-endian integers. A 100-byte JSON with a 20-byte pad gives 146 bytes. The pad has no length
// field; it is whatever follows the JSON. sealAeadFrame checks the total size again.
Result<std::string> encodeAeadRequestAt(std::string_view json, WallTime serverNow) {
  if (json.size() > 0xFFFF) return fail("control request too large");
  int64_t ts = std::chrono::floor<std::chrono::seconds>(serverNow.time_since_epoch()).count();
  std::string out;
  appendBE64(out, static_cast<uint64_t>(ts));
  auto nonce = randomString(16);
  if (!nonce) return fail(nonce.error());
  out += *nonce;
  appendBE16(out, static_cast<uint16_t>(json.size()));
  out += json;
  auto pad = aeadRandomPad();
  if (!pad) return fail(pad.error());
  out += *pad;
  return out;
}

Result<std::string> encodeAeadRequest(std::string_view json) { return encodeAeadRequestAt(json, serverClockNow()); }

// An answer carries no timestamp or nonce in front: it starts with the JSON length, and bytes
// after the JSON are ignored. The result is a view into plaintext, which must outlive it.
Result<std::string_view> aeadResponseJSON(std::string_view plaintext) {
  if (plaintext.size() < 2) return fail("aead response too short");
  size_t l = loadBE16(plaintext.data());
  if (plaintext.size() < 2 + l) return fail("aead response truncated");
  return plaintext.substr(2, l);
}

Result<ControlResponse> aeadExchange(const WriteAllFunc& writeAll, const ReadFullFunc& readFull,
                                     std::string_view secret, std::string_view requestFrame) {
  if (auto st = writeAll(reinterpret_cast<const uint8_t*>(requestFrame.data()), requestFrame.size()); !st)
    return fail(st.error());
  auto parts = readAeadResponseFrame(readFull);
  if (!parts) return fail(parts.error());
  auto plain = openAeadFrameParts(secret, settings().controlLabelS2C, parts->salt, parts->body);
  if (!plain) return fail(plain.error());
  auto json = aeadResponseJSON(*plain);
  if (!json) return fail(json.error());
  return decodeControlResponse(*json);
}

Result<ControlResponse> aeadExchange(Socket& conn, std::string_view secret, std::string_view requestFrame) {
  // One absolute deadline covers the write and both reads, so a slow peer cannot extend it by
  // sending a little at a time.
  conn.setDeadline(std::chrono::steady_clock::now() + kControlIOLimit);
  return aeadExchange([&conn](const uint8_t* b, size_t n) { return conn.writeAll(b, n); },
                      [&conn](uint8_t* b, size_t n) { return conn.readFull(b, n); }, secret, requestFrame);
}

std::string normalizeTransportPreference(std::string_view text) {
  std::string t = toLowerASCII(trimSpace(text));
  if (t == "udp" || t == "tcp" || t == "quic" || t == "ws") return t;
  return "auto";
}

Result<ControlResponse> aeadControl(const Config& cfg, const ControlRequest& req) {
  // Has to precede encodeAeadRequest, which stamps the request with serverClockNow().
  serverClockEnsureSynced();
  std::string json = encodeControlRequest(req);
  auto plain = encodeAeadRequest(json);
  if (!plain) return fail(plain.error());
  // Sealing comes before dialling, so a request that is too large fails without opening a
  // connection.
  auto frame = sealAeadFrame(cfg.Secret, settings().controlLabelC2S, *plain);
  if (!frame) return fail(frame.error());

  if (normalizeTransportPreference(cfg.TransportPreference) == "ws") {
    auto ws = dialWS(wsHostFromConfig(cfg.Host), kWSControlPath, kWSControlDialLimit);
    if (!ws) return fail(ws.error());
    WSClientConn& c = **ws;
    c.setDeadline(std::chrono::steady_clock::now() + kControlIOLimit);
    // The whole frame is one WebSocket message; the answer is read from the
    // byte stream whatever its message boundaries.
    auto resp = aeadExchange(
        [&c](const uint8_t* b, size_t n) -> Status {
          auto w = c.write(b, n);
          if (!w) return fail(w.error());
          return {};
        },
        [&c](uint8_t* b, size_t n) -> Status {
          // A read may return less than asked, so this loops until n bytes are in. An end of
          // stream before the first byte is passed on unchanged; after 40 of 100 bytes it becomes
          // "unexpected EOF" of the same kind.
          for (size_t off = 0; off < n;) {
            auto r = c.read(b + off, n - off);
            if (!r) return fail(off > 0 && hasKind(r.error(), ErrorKind::EndOfStream)
                                    ? Error("unexpected EOF", ErrorKind::EndOfStream)
                                    : r.error());
            off += *r;
          }
          return {};
        },
        cfg.Secret, *frame);
    c.close();
    return resp;
  }

  // The link's port is for display; the control service always listens on 8603.
  // The limit covers the name lookup too, and each address of the name gets
  // its share of it, so a dead first address (a broken IPv6 path) still
  // leaves time for the next.
  DialOptions dial;
  dial.timeout = kControlDialLimit;
  auto conn = dialTCP(cfg.Host, kControlPort, dial);
  // For a host name the diagnosis does a lookup of its own, after the dial has already failed and
  // outside the dial's time limit.
  if (!conn) return fail(explainNodeAddress(cfg.Host, conn.error()));
  auto resp = aeadExchange(**conn, cfg.Secret, *frame);
  (*conn)->close();
  return resp;
}

}  // namespace q7
