// Opening a data session: the "open" exchange, the transport dial, the ping
// probe and, in automatic mode, the fallback over the other transports.
#include <fmt/format.h>

#include "base/casefold.h"
#include "base/gotext.h"
#include "protocol/session.h"
#include "protocol/session_log.h"

namespace q7 {
namespace {

constexpr const char* kDefaultSessionCipher = "chacha20-poly1305";
// Upper bound on connections, whatever count the server asks for.
constexpr int64_t kMaxDataConns = 8;

// Hexadecimal digits only, no prefix or sign, at most 32 bits; the reasons
// read like those of the service's other clients, whose parser stops at the
// first digit that overflows (so "123456789z" is out of range, not bad syntax).
Result<uint32_t> parseSessionID(const std::string& text) {
  auto reason = [&](const char* why) {
    return fail(fmt::format("strconv.ParseUint: parsing {}: {}", goQuote(text), why));
  };
  // Needed because the loop would not run for an empty text and the result would be a
  // valid-looking 0.
  if (text.empty()) return reason("invalid syntax");
  uint64_t v = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return reason("invalid syntax");
    // v is at most 32 bits wide here, so the 64-bit sum cannot overflow. For "123456789z" the
    // ninth digit makes 0x123456789, which is refused before the z is looked at. Leading zeros do
    // no harm.
    v = v * 16 + uint64_t(d);
    if (v > 0xFFFFFFFFull) return reason("value out of range");
  }
  return static_cast<uint32_t>(v);
}

}  // namespace

// Open() falls back to other transports only for errors with this kind, so control and validation
// failures must not be passed through here.
Error dataOpenError(const Error& inner) { return withKind(inner, ErrorKind::DataOpen); }
bool isDataOpenError(const Error& err) { return hasKind(err, ErrorKind::DataOpen); }

bool containsFeature(const std::vector<std::string>& features, std::string_view name) {
  for (const auto& f : features)
    if (equalFold(trimSpace(f), name)) return true;
  return false;
}

// More than one connection needs both a count above 1 and the feature in the server's answer: 16
// with the feature gives 8, 3 without it gives 1, and 0 or less gives 1.
int64_t negotiatedDataConnCount(const ControlResponse& resp) {
  if (resp.DataConnCount > 1 && containsFeature(resp.DataFeatures, "multi_conn_v1"))
    return std::min(resp.DataConnCount, kMaxDataConns);
  return 1;
}

Result<std::unique_ptr<Aead>> newSessionAEAD(std::string_view cipherName, std::string_view key) {
  // Aead::create checks the key length with the session's error texts and
  // keys AES-128 with the first 16 bytes.
  bool aes = normalizeCipher(cipherName, kDefaultSessionCipher) == "aes-128-gcm";
  return Aead::create(aes ? Aead::Algo::Aes128Gcm : Aead::Algo::ChaCha20Poly1305, key);
}

// Makes one attempt without a ping: runs the exchange, checks the answer, fills a session and
// dials. Only a failed dial is marked as a data-path error; a rejected or malformed answer is not.
OpenAttempt openWithPreference(const std::string& pref, const Config& cfg, const OpenDeps& deps) {
  ControlRequest req = controlRequestFor("open", cfg);
  req.TransportPreference = pref;
  req.DataFeatures = {"ipv4_reply_batch_v1", "udp_superframe_v1", "multi_conn_v1"};
  // The exchange's own carrier follows cfg.TransportPreference, not pref.
  auto resp = deps.control(cfg, req);
  if (!resp) return {fail(resp.error()), ""};

  // Starts as a failure with the transport already filled in, so later error returns still tell
  // the caller which transport the server chose.
  OpenAttempt out{fail(Error()), profileTransport(*resp)};
  auto failWith = [&](Error e) {
    out.session = fail(std::move(e));
    return std::move(out);
  };

  if (resp->Status != "ok")
    return failWith(Error(resp->Message.empty() ? std::string("control session rejected") : resp->Message));
  auto id = parseSessionID(resp->SessionID);
  if (!id) return failWith(wrap("invalid session id: ", id.error()));
  auto key = base64Decode(resp->SessionKey);
  // 32 bytes are required for both ciphers, though AES-128 uses only the first 16.
  if (!key || key->size() != 32) return failWith(Error("invalid session key"));
  std::string cipherName = normalizeCipher(resp->Cipher, kDefaultSessionCipher);
  auto aead = newSessionAEAD(cipherName, *key);
  if (!aead) return failWith(aead.error());
  auto tip = parseIP(resp->TunnelIP);
  std::optional<IPv4> tunnelIP = tip ? tip->v4() : std::nullopt;
  // A well-formed IPv6 address is refused here too, since the tunnel address must be IPv4.
  if (!tunnelIP) return failWith(Error("server did not return tunnel_ip"));
  // 0 keeps its meaning (none sent); what no link can carry is refused here
  // once, before any consumer narrows or multiplies it.
  if (resp->TunnelMTU != 0 && (resp->TunnelMTU < kMinTunnelMTU || resp->TunnelMTU > kMaxTunnelMTU))
    return failWith(Error(fmt::format("invalid tunnel_mtu {}", resp->TunnelMTU)));
  // A data port of 0 counts as not sent and falls back to the UDP port; if both are 0 the attempt
  // fails further down.
  int64_t dataPort = resp->DataPort != 0 ? resp->DataPort : resp->UDPPort;

  auto s = std::make_unique<Session>(*deps.clock);
  s->Config = cfg;
  s->Username = !resp->Username.empty() ? resp->Username : !resp->PromoCode.empty() ? resp->PromoCode : "q7";
  s->Transport = out.transport;
  s->Profile = profileFromResponse(*resp);
  // Overwrites the profile's own name so that it agrees with the fallback chain above.
  s->Profile.Username = s->Username;
  s->UDPPort = resp->UDPPort;
  s->DataPort = dataPort;
  s->SessionID = *id;
  // Moves the key out, so the cipher had to be created from it earlier.
  s->SessionKey = std::move(*key);
  s->CipherName = cipherName;
  s->aead = std::move(*aead);
  s->TunnelIP = *tunnelIP;
  s->TunnelMTU = resp->TunnelMTU;
  s->Nodes = resp->Nodes;
  s->Routing = resp->Routing;
  s->seq = 1;

  if (dataPort == 0) return failWith(Error("server did not return data port"));
  // Decoding leaves a policy without compiled matchers, so they are built here, before the session
  // is handed out.
  s->Routing.PrepareMatchers();

  Status opened;
  // A transport name that matches none of the branches is dialled as UDP.
  if (s->Transport == "tcp")
    opened = s->openTCPData(cfg.Host, dataPort, negotiatedDataConnCount(*resp));
  else if (s->Transport == "ws")
    opened = s->openWSData(cfg.Host);
  else if (s->Transport == "quic")
    opened = s->openQUICData(cfg.Host, dataPort);
  else
    opened = s->openUDPData(cfg.Host, dataPort, deps.resolveHost);
  if (!opened) return failWith(dataOpenError(opened.error()));  // s closes what it holds

  out.session = std::move(s);
  return out;
}

// Adds the ping probe to one attempt. An attempt that already failed is returned unchanged, with
// or without the data-path mark, and a session is returned only after the probe succeeded.
OpenAttempt openProbed(const std::string& pref, const Config& cfg, const OpenDeps& deps) {
  OpenAttempt a = openWithPreference(pref, cfg, deps);
  if (!a.session) return a;
  Session& s = **a.session;
  auto probe = s.probeDataPath(deps.pingTimeout);
  if (probe) return a;
  (void)s.Close();
  // s refers to the session that a.session owns, so its transport name must be read before
  // a.session is overwritten below.
  Error e = wrap(fmt::format("{} data path did not answer ping: ", s.Transport), probe.error());
  if (deps.explainNodeAddress) e = deps.explainNodeAddress(cfg.Host, e);
  // Marked last, so the error keeps its data-path kind even after explainNodeAddress replaced it.
  a.session = fail(dataOpenError(e));
  return a;
}

Result<std::unique_ptr<Session>> Open(const Config& cfg, const OpenDeps& deps) {
  std::string pref = normalizeTransportPreference(cfg.TransportPreference);
  OpenAttempt first = openProbed(pref, cfg, deps);
  if (first.session) return std::move(first.session);
  const Error& firstErr = first.session.error();
  // A fixed preference is not second-guessed, and in automatic mode a failure before the dial,
  // such as a rejected login, ends here instead of being repeated for each transport.
  if (pref != "auto" || !isDataOpenError(firstErr)) return fail(firstErr);

  logf("q7: авто: транспорт {} не прошёл пробу данных ({}) — перебираю остальные", first.transport,
       firstErr.message());
  // Each candidate runs a complete new "open" exchange. The transport that already failed is
  // skipped: after udp the order is quic, then tcp. A candidate's failure of either kind just
  // moves on to the next.
  for (const char* candidate : {"quic", "udp", "tcp"}) {
    if (first.transport == candidate) continue;
    OpenAttempt next = openProbed(candidate, cfg, deps);
    if (next.session) {
      logf("q7: авто: перешёл на {} после отказа {}", candidate, first.transport);
      return std::move(next.session);
    }
    logf("q7: авто: {} тоже не прошёл ({})", candidate, next.session.error().message());
  }
  // The first failure is reported, not the last. The reference stays valid because first is not
  // changed after it was taken.
  return fail(firstErr);
}

}  // namespace q7
