// The QUIC data node of the reference service, built on ngtcp2 with GnuTLS:
// an independent QUIC peer that the client must interoperate with. It shares
// the UDP data port with the UDP node (which hands it every datagram that is
// not a UDP session's) and serves the same session protocol: with datagrams
// each QUIC datagram carries one sealed packet (replies larger than a
// datagram leave as superframe fragments); without them the client's first
// bidirectional stream carries length-prefixed sealed packets both ways.
//
//   "data": {
//     "quic": {                     serve QUIC on the data port
//       "datagrams": true           false: max_datagram_frame_size 0, so the
//                                   client falls back to a stream
//       "cc": "cubic"               the node's own congestion controller:
//                                   "cubic", "reno", "bbr" or "bbr2"
//     }
//   }
//
// The certificate is a fresh self-signed ECDSA one made at start-up (the
// client does not verify it); the ALPN is "q7core/1". Everything runs under
// one lock: the data node's receive workers (one call at a time) feed
// packets in and, at the end of each receive batch, answer and hand the
// batch's packets to the packet handler; a timer thread runs the
// connections' timers, and the VPN node's readers send replies. What a connection writes in one go leaves in batches
// (sendmmsg, runs of equal-size packets as one segmented message).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "base/bytes.h"
#include "component.h"
#include "data_node.h"
#include "protocol/data_session.h"
#include "quic/endpoint.h"

namespace q7ts {
namespace {

using json = nlohmann::json;
using q7::fail;
using q7::Status;

constexpr size_t kSealOverhead = 12 + 16;
constexpr size_t kFragmentHeader = 20;
constexpr size_t kMaxFragments = 128;
constexpr size_t kMaxBatchItems = 64;
constexpr size_t kMaxStreamFrame = 2097152;
constexpr size_t kCIDLen = 16;
constexpr size_t kMaxUDPPayload = 1452;
constexpr size_t kDatagramQueue = 4096;
constexpr size_t kStreamBacklog = 32 << 20;  // unsent stream bytes kept per connection
constexpr char kALPN[] = "q7core/1";

ngtcp2_tstamp nowTs() {
  return ngtcp2_tstamp(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void randomBytes(uint8_t* p, size_t n) { (void)gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

std::string cidKey(const uint8_t* p, size_t n) { return std::string(reinterpret_cast<const char*>(p), n); }

class QuicNode;

struct Conn {
  QuicNode* node = nullptr;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t tls = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{}, peer{};
  socklen_t localLen = 0, peerLen = 0;
  std::vector<std::string> cids;  // keys of this connection in the node's map
  std::shared_ptr<ServerSession> session;
  uint32_t seq = 0, superframeID = 0;
  bool datagrams = false;  // both sides support them
  // Stream mode: the client's first bidirectional stream.
  int64_t stream = -1;
  std::vector<uint8_t> streamIn;
  // Framed packets from offset streamBase on: acknowledged ones leave the
  // front; the library keeps pointing into the rest until they are.
  std::deque<std::vector<uint8_t>> streamOut;
  uint64_t streamBase = 0, streamEnd = 0, streamSent = 0;
  size_t sendChunk = 0;        // index of the chunk holding streamSent
  uint64_t sendChunkAt = 0;    // its stream offset
  std::deque<std::vector<uint8_t>> dgOut;
  bool dead = false;
  bool dirty = false;  // received in this batch: answer at its end

  ~Conn() {
    if (conn) ngtcp2_conn_del(conn);
    if (tls) gnutls_deinit(tls);
  }
};

ngtcp2_conn* connOfRef(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->conn; }

class QuicNode final : public Component, public PacketSink {
 public:
  const char* name() const override { return "quic_data"; }

  Status start(ServerContext& ctx) override {
    if (!ctx.scenario.contains("data") || !ctx.scenario["data"].contains("quic")) return {};
    const json& q = ctx.scenario["data"]["quic"];
    if (q.is_object()) {
      datagrams_ = q.value("datagrams", true);
      static const std::map<std::string, ngtcp2_cc_algo> kAlgos = {
          {"reno", NGTCP2_CC_ALGO_RENO}, {"cubic", NGTCP2_CC_ALGO_CUBIC},
          {"bbr", NGTCP2_CC_ALGO_BBR}, {"bbr2", NGTCP2_CC_ALGO_BBR2}};
      std::string cc = q.value("cc", "cubic");
      auto it = kAlgos.find(cc);
      if (it == kAlgos.end()) return fail(fmt::format("quic: unknown cc \"{}\"", cc));
      ccAlgo_ = it->second;
    } else if (!q.is_boolean() || !q.get<bool>()) {
      return {};
    }
    ctx_ = &ctx;
    if (auto st = makeCredentials(); !st) return st;
    setForeignDatagramHandler([this](int fd, std::span<const uint8_t> dg, const sockaddr_storage& from,
                                     socklen_t len) { onDatagram(fd, dg, from, len); });
    timer_ = std::jthread([this](std::stop_token st) { timerLoop(st); });
    ctx.log(fmt::format("q7-testserver: quic node on the data port (datagrams {}, cc {})",
                        datagrams_ ? "on" : "off", int(ccAlgo_)));
    return {};
  }

  void stop() override {
    if (!ctx_) return;
    setForeignDatagramHandler(nullptr);
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) {
      timer_.request_stop();
      timer_.join();
    }
    std::lock_guard lk(mu_);
    byCID_.clear();
    dirty_.clear();
    conns_.clear();
    if (cred_) gnutls_certificate_free_credentials(cred_);
    cred_ = nullptr;
  }

  void sendPackets(uint32_t id, PacketList packets) override {
    std::lock_guard lk(mu_);
    auto it = bySession_.find(id);
    if (it == bySession_.end() || it->second->dead) return;
    Conn& c = *it->second;
    if (c.datagrams)
      queueDatagramReplies(c, packets);
    else
      queueStreamReplies(c, packets);
    flush(c);
    wakeTimerFor(c);
  }

  // The timer thread sleeps until the earliest expiry it saw; woken only
  // when this connection's now comes sooner (a wake-up per packet batch
  // would cost a thread switch each).
  void wakeTimerFor(Conn& c) {
    if (c.dead || !c.conn) return;
    if (ngtcp2_conn_get_expiry(c.conn) < timerWait_) cv_.notify_all();
  }

  // --- callbacks (under mu_) ---

  static int onRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
    auto* c = static_cast<Conn*>(user);
    c->node->handleSealed(*c, std::span<const uint8_t>(data, len));
    return 0;
  }

  static int onRecvStream(ngtcp2_conn* conn, uint32_t, int64_t stream, uint64_t, const uint8_t* data, size_t len,
                          void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    ngtcp2_conn_extend_max_stream_offset(conn, stream, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    if (c->stream < 0 && ngtcp2_is_bidi_stream(stream)) c->stream = stream;
    if (stream != c->stream) return 0;
    c->streamIn.insert(c->streamIn.end(), data, data + len);
    size_t at = 0;
    while (c->streamIn.size() - at >= 4) {
      uint32_t n = q7::loadBE32(c->streamIn.data() + at);
      if (n == 0 || n > kMaxStreamFrame) {
        c->node->ctx_->log(fmt::format("quic data: bad stream frame length {}", n));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      if (c->streamIn.size() - at < 4 + size_t(n)) break;
      c->node->handleSealed(*c, std::span<const uint8_t>(c->streamIn.data() + at + 4, n));
      at += 4 + n;
    }
    c->streamIn.erase(c->streamIn.begin(), c->streamIn.begin() + ptrdiff_t(at));
    return 0;
  }

  static int onAcked(ngtcp2_conn*, int64_t stream, uint64_t offset, uint64_t len, void* user, void*) {
    auto* c = static_cast<Conn*>(user);
    if (stream != c->stream) return 0;
    uint64_t end = offset + len;
    while (!c->streamOut.empty() && c->streamBase + c->streamOut.front().size() <= end) {
      c->streamBase += c->streamOut.front().size();
      c->streamOut.pop_front();
      if (c->sendChunk > 0) {
        --c->sendChunk;
      } else {
        c->sendChunkAt = c->streamBase;
      }
    }
    return 0;
  }

  static void onRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

  static int onNewCID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* c = static_cast<Conn*>(user);
    uint8_t b[NGTCP2_MAX_CIDLEN];
    randomBytes(b, cidlen);
    ngtcp2_cid_init(cid, b, cidlen);
    randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    std::string key = cidKey(b, cidlen);
    c->cids.push_back(key);
    c->node->byCID_[key] = c->node->connPtr(c);
    return 0;
  }

 private:
  Status makeCredentials() {
    gnutls_x509_privkey_t key = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    auto cleanup = [&] {
      if (crt) gnutls_x509_crt_deinit(crt);
      if (key) gnutls_x509_privkey_deinit(key);
    };
    int rc = gnutls_x509_privkey_init(&key);
    if (rc == 0)
      rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    if (rc == 0) rc = gnutls_x509_crt_init(&crt);
    if (rc == 0) rc = gnutls_x509_crt_set_version(crt, 3);
    uint8_t serial[8];
    randomBytes(serial, sizeof serial);
    serial[0] &= 0x7f;
    if (rc == 0) rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
    time_t now = time(nullptr);
    if (rc == 0) rc = gnutls_x509_crt_set_activation_time(crt, now - 3600);
    if (rc == 0) rc = gnutls_x509_crt_set_expiration_time(crt, now + 30 * 86400);
    if (rc == 0) rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, "node.q7.test", 12);
    if (rc == 0) rc = gnutls_x509_crt_set_key(crt, key);
    if (rc == 0) rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0);
    if (rc == 0) rc = gnutls_certificate_allocate_credentials(&cred_);
    if (rc == 0) rc = gnutls_certificate_set_x509_key(cred_, &crt, 1, key);
    cleanup();
    if (rc != 0) return fail(std::string("quic data: test certificate: ") + gnutls_strerror(rc));
    return {};
  }

  std::shared_ptr<Conn> connPtr(Conn* c) {
    for (auto& p : conns_)
      if (p.get() == c) return p;
    return nullptr;
  }

  void onDatagram(int fd, std::span<const uint8_t> dg, const sockaddr_storage& from, socklen_t fromLen) {
    if (dg.empty()) {
      endOfBatch();
      return;
    }
    std::lock_guard lk(mu_);
    if (stopping_) return;
    fd_ = fd;
    ngtcp2_version_cid vc{};
    int rv = ngtcp2_pkt_decode_version_cid(&vc, dg.data(), dg.size(), kCIDLen);
    if (rv != 0) return;  // version negotiation is not offered: v1 only
    std::shared_ptr<Conn> c;
    if (auto it = byCID_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCID_.end()) c = it->second;
    if (!c) {
      c = accept(dg, from, fromLen, vc);
      if (!c) return;
    }
    ngtcp2_path path{};
    path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c->local), c->localLen};
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), fromLen};
    ngtcp2_pkt_info pi{};
    rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, dg.data(), dg.size(), nowTs());
    if (rv != 0) {
      if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_CLOSING)
        ctx_->log(fmt::format("quic data: connection dropped: {}", ngtcp2_strerror(rv)));
      drop(*c);
      return;
    }
    std::memcpy(&c->peer, &from, fromLen);
    c->peerLen = fromLen;
    if (!c->datagrams && ngtcp2_conn_get_handshake_completed(c->conn)) {
      const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c->conn);
      c->datagrams = datagrams_ && rp && rp->max_datagram_frame_size > 0;
    }
    if (!c->dirty) {
      c->dirty = true;
      dirty_.push_back(c);
    }
  }

  // The receive batch is over: the connections it reached answer (their
  // acknowledgements and what they may send now leave together), and the
  // packets it carried go to the packet handler, one call per session.
  void endOfBatch() {
    std::unique_lock lk(mu_);
    if (stopping_) return;
    for (auto& c : dirty_) {
      c->dirty = false;
      flush(*c);
      wakeTimerFor(*c);
    }
    dirty_.clear();
    runHandlers(lk);
  }

  std::shared_ptr<Conn> accept(std::span<const uint8_t> dg, const sockaddr_storage& from, socklen_t fromLen,
                               const ngtcp2_version_cid&) {
    ngtcp2_pkt_hd hd{};
    if (ngtcp2_accept(&hd, dg.data(), dg.size()) != 0) return nullptr;
    auto c = std::make_shared<Conn>();
    c->node = this;
    c->localLen = sizeof c->local;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&c->local), &c->localLen);
    std::memcpy(&c->peer, &from, fromLen);
    c->peerLen = fromLen;

    ngtcp2_callbacks cb{};
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = onRand;
    cb.get_new_connection_id = onNewCID;
    cb.recv_datagram = onRecvDatagram;
    cb.recv_stream_data = onRecvStream;
    cb.acked_stream_data_offset = onAcked;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = nowTs();
    settings.max_tx_udp_payload_size = kMaxUDPPayload;
    // Packets up to 1452 bytes from the start (the test links carry 1500):
    // a reply of a full tunnel-MTU packet then fits one datagram.
    settings.no_pmtud = 1;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.cc_algo = ccAlgo_;
    settings.max_window = 48 << 20;
    settings.max_stream_window = 32 << 20;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_bidi = 4;
    params.initial_max_streams_uni = 0;
    params.initial_max_stream_data_bidi_remote = 4 << 20;
    params.initial_max_stream_data_bidi_local = 4 << 20;
    params.initial_max_data = 8 << 20;
    params.max_idle_timeout = 600ull * NGTCP2_SECONDS;
    params.max_datagram_frame_size = datagrams_ ? 65535 : 0;
    params.original_dcid = hd.dcid;

    uint8_t scidBytes[kCIDLen];
    randomBytes(scidBytes, sizeof scidBytes);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scidBytes, sizeof scidBytes);
    ngtcp2_path path{};
    path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&c->local), c->localLen};
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&c->peer), c->peerLen};
    int rv = ngtcp2_conn_server_new(&c->conn, &hd.scid, &scid, &path, hd.version, &cb, &settings, &params, nullptr,
                                    c.get());
    if (rv != 0) {
      ctx_->log(fmt::format("quic data: new connection: {}", ngtcp2_strerror(rv)));
      return nullptr;
    }
    if (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
        gnutls_priority_set_direct(c->tls, "NORMAL:-VERS-ALL:+VERS-TLS1.3", nullptr) != 0 ||
        gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, cred_) != 0 ||
        ngtcp2_crypto_gnutls_configure_server_session(c->tls) != 0) {
      ctx_->log("quic data: TLS session setup failed");
      return nullptr;
    }
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kALPN)), sizeof kALPN - 1};
    gnutls_alpn_set_protocols(c->tls, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    c->ref.get_conn = connOfRef;
    c->ref.user_data = c.get();
    gnutls_session_set_ptr(c->tls, &c->ref);
    ngtcp2_conn_set_tls_native_handle(c->conn, c->tls);

    conns_.push_back(c);
    for (std::string key : {cidKey(hd.dcid.data, hd.dcid.datalen), cidKey(scidBytes, sizeof scidBytes)}) {
      c->cids.push_back(key);
      byCID_[key] = c;
    }
    return c;
  }

  void drop(Conn& c) {
    if (c.dead) return;
    c.dead = true;
    for (const auto& k : c.cids) byCID_.erase(k);
    if (c.session) {
      auto it = bySession_.find(c.session->id);
      if (it != bySession_.end() && it->second.get() == &c) bySession_.erase(it);
      ctx_->log(fmt::format("quic data: session {:08x} connection closed", c.session->id));
    }
    std::erase_if(conns_, [&](const std::shared_ptr<Conn>& p) { return p.get() == &c; });
  }

  // One sealed packet from the client, on a datagram or the stream.
  void handleSealed(Conn& c, std::span<const uint8_t> sealed) {
    if (sealed.size() < kSealOverhead + 1) return;
    uint32_t id = q7::loadBE32(sealed.data());
    if (!c.session || c.session->id != id) {
      auto s = ctx_->sessions.find(id);
      if (!s || !s->aead) return;
      c.session = s;
      bySession_[id] = connPtr(&c);
      ctx_->log(fmt::format("quic data: session {:08x} over {}", id, c.datagrams ? "datagrams" : "a stream"));
    }
    plain_.resize(sealed.size() - kSealOverhead);
    if (!c.session->aead->open(sealed.data(), sealed.data() + 12, sealed.size() - 12, plain_.data())) {
      ctx_->log(fmt::format("quic data: session {:08x}: packet does not open", id));
      return;
    }
    if (ctx_->dataSilent.load(std::memory_order_relaxed)) return;
    std::span<const uint8_t> payload(plain_.data() + 1, plain_.size() - 1);
    packets_.clear();
    switch (plain_[0]) {
      case q7::framePing: {
        std::vector<uint8_t> pong{q7::framePong};
        pong.insert(pong.end(), payload.begin(), payload.end());
        queueFrame(c, pong);
        return;
      }
      case q7::frameIPv4:
        packets_.push_back(payload);
        break;
      case q7::frameIPv4Batch:
        if (!q7::ForEachIPv4BatchPacket(payload, [&](std::span<const uint8_t> p) {
              packets_.push_back(p);
              return Status{};
            }))
          packets_.clear();
        break;
      default:
        return;
    }
    if (packets_.empty()) return;
    // Kept until the end of the receive batch, when they go to the handler
    // unlocked (it may call sendPackets), a session's packets together.
    if (pending_.empty() || pending_.back().session != c.session) pending_.push_back({c.session, pendingSpans_.size()});
    for (auto p : packets_) {
      pendingSpans_.push_back({pendingBytes_.size(), p.size()});
      pendingBytes_.insert(pendingBytes_.end(), p.begin(), p.end());
    }
  }

  // Seals one plaintext frame and queues it on the connection.
  void queueFrame(Conn& c, std::span<const uint8_t> plain) {
    std::vector<uint8_t> sealed(kSealOverhead + plain.size());
    c.seq = c.seq == 0xFFFFFFFFu ? 1 : c.seq + 1;
    q7::storeBE32(sealed.data(), c.session->id);
    q7::storeBE32(sealed.data() + 4, c.seq);
    std::memcpy(sealed.data() + 8, "S2C\0", 4);
    std::memcpy(sealed.data() + 12, plain.data(), plain.size());
    if (!c.session->aead->seal(sealed.data(), sealed.data() + 12, plain.size(), sealed.data() + 12)) return;
    if (!c.datagrams) {
      if (c.streamEnd - c.streamBase + 4 + sealed.size() > kStreamBacklog) return;
      std::vector<uint8_t> framed(4 + sealed.size());
      q7::storeBE32(framed.data(), uint32_t(sealed.size()));
      std::memcpy(framed.data() + 4, sealed.data(), sealed.size());
      c.streamEnd += framed.size();
      c.streamOut.push_back(std::move(framed));
      return;
    }
    size_t limit = datagramLimit(c);
    if (sealed.size() <= limit) {
      pushDatagram(c, std::move(sealed));
      return;
    }
    // Larger than one datagram: superframe fragments.
    size_t frag = std::max(limit - kFragmentHeader, (sealed.size() + kMaxFragments - 1) / kMaxFragments);
    size_t count = (sealed.size() + frag - 1) / frag;
    if (count > kMaxFragments || frag + kFragmentHeader > limit) return;
    ++c.superframeID;
    for (size_t i = 0; i < count; ++i) {
      size_t off = i * frag, len = std::min(frag, sealed.size() - off);
      std::vector<uint8_t> d(kFragmentHeader + len);
      q7::storeBE32(d.data(), c.session->id);
      std::memcpy(d.data() + 4, "q7SF", 4);
      q7::storeBE32(d.data() + 8, c.superframeID);
      q7::storeBE16(d.data() + 12, uint16_t(i));
      q7::storeBE16(d.data() + 14, uint16_t(count));
      q7::storeBE32(d.data() + 16, uint32_t(sealed.size()));
      std::memcpy(d.data() + kFragmentHeader, sealed.data() + off, len);
      pushDatagram(c, std::move(d));
    }
  }

  void pushDatagram(Conn& c, std::vector<uint8_t> d) {
    if (c.dgOut.size() >= kDatagramQueue) c.dgOut.pop_front();
    c.dgOut.push_back(std::move(d));
  }

  // Largest datagram payload that fits one packet to this client: the
  // client's frame limit, and what a full-size packet (as large as both
  // sides allow) leaves after the short header, the packet number, the
  // frame header and the AEAD tag.
  size_t datagramLimit(Conn& c) {
    const ngtcp2_transport_params* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
    size_t frameMax = rp ? size_t(rp->max_datagram_frame_size) : 0;
    size_t udp = std::min(kMaxUDPPayload, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
    if (rp && rp->max_udp_payload_size > 0) udp = std::min<size_t>(udp, rp->max_udp_payload_size);
    size_t room = udp > 48 ? udp - 48 : 0;
    if (frameMax > 4) room = std::min(room, frameMax - 4);
    return room;
  }

  void queueDatagramReplies(Conn& c, PacketList packets) {
    size_t framePlain = datagramLimit(c) - kSealOverhead;
    size_t i = 0;
    while (i < packets.size()) {
      size_t n = 0, bytes = 3;
      while (i + n < packets.size() && n < kMaxBatchItems && !packets[i + n].empty() &&
             bytes + 2 + packets[i + n].size() <= framePlain) {
        bytes += 2 + packets[i + n].size();
        ++n;
      }
      if (n < 2) n = 1;
      queueFrame(c, replyPlain(packets.subspan(i, n)));
      i += n;
    }
  }

  void queueStreamReplies(Conn& c, PacketList packets) {
    for (size_t i = 0; i < packets.size();) {
      size_t n = 0, bytes = 3;
      while (i + n < packets.size() && n < kMaxBatchItems && bytes + 2 + packets[i + n].size() <= 65535) {
        bytes += 2 + packets[i + n].size();
        ++n;
      }
      if (n == 0) n = 1;
      queueFrame(c, replyPlain(packets.subspan(i, n)));
      i += n;
    }
  }

  static std::vector<uint8_t> replyPlain(PacketList pk) {
    std::vector<uint8_t> plain;
    if (pk.size() == 1) {
      plain.push_back(q7::frameIPv4Reply);
      plain.insert(plain.end(), pk[0].begin(), pk[0].end());
      return plain;
    }
    plain = {q7::frameIPv4ReplyBatch, uint8_t(pk.size() >> 8), uint8_t(pk.size())};
    for (auto p : pk) {
      plain.push_back(uint8_t(p.size() >> 8));
      plain.push_back(uint8_t(p.size()));
      plain.insert(plain.end(), p.begin(), p.end());
    }
    return plain;
  }

  // Writes what the connection may send now: queued datagrams, stream
  // bytes, then acknowledgements and retransmissions.
  void flush(Conn& c) {
    if (c.dead || fd_ < 0) return;
    if (!txBuf_) txBuf_.reset(new uint8_t[kTxBatch * kMaxUDPPayload]);
    batch_.setSocket(fd_);
    batch_.setDestination(reinterpret_cast<const sockaddr*>(&c.peer), c.peerLen);
    size_t sizes[kTxBatch];
    size_t count = 0, off = 0;
    auto sendBatch = [&] {
      if (count > 0) (void)batch_.send(txBuf_.get(), std::span<const size_t>(sizes, count), kMaxUDPPayload);
      count = off = 0;
    };
    ngtcp2_tstamp ts = nowTs();
    for (int guard = 0; guard < 4096; ++guard) {
      if (count == kTxBatch) sendBatch();
      uint8_t* buf = txBuf_.get() + off;
      constexpr size_t bufSize = kMaxUDPPayload;
      ngtcp2_path_storage ps;
      ngtcp2_path_storage_zero(&ps);
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n;
      if (c.datagrams && !c.dgOut.empty()) {
        int accepted = 0;
        ngtcp2_vec v{c.dgOut.front().data(), c.dgOut.front().size()};
        n = ngtcp2_conn_writev_datagram(c.conn, &ps.path, &pi, buf, bufSize, &accepted,
                                        NGTCP2_WRITE_DATAGRAM_FLAG_NONE, 0, &v, 1, ts);
        if (n == NGTCP2_ERR_INVALID_ARGUMENT) {  // larger than the client takes
          c.dgOut.pop_front();
          continue;
        }
        if (accepted) {
          c.dgOut.pop_front();
        } else if (n == 0 && c.dgOut.front().size() > datagramLimit(c)) {
          c.dgOut.pop_front();  // can never fit a packet
          continue;
        }
      } else if (c.stream >= 0 && c.streamSent < c.streamEnd) {
        // The unsent rest of the framed packets, up to a few packets' worth.
        ngtcp2_vec v[8];
        size_t vn = 0, have = 0;
        while (c.sendChunk < c.streamOut.size() &&
               c.sendChunkAt + c.streamOut[c.sendChunk].size() <= c.streamSent) {
          c.sendChunkAt += c.streamOut[c.sendChunk].size();
          ++c.sendChunk;
        }
        uint64_t at = c.sendChunkAt;
        for (size_t k = c.sendChunk; k < c.streamOut.size(); ++k) {
          auto& chunk = c.streamOut[k];
          uint64_t end = at + chunk.size();
          if (end > c.streamSent) {
            size_t skip = c.streamSent > at ? size_t(c.streamSent - at) : 0;
            v[vn++] = {chunk.data() + skip, chunk.size() - skip};
            have += chunk.size() - skip;
            if (vn == 8 || have >= kMaxUDPPayload) break;
          }
          at = end;
        }
        ngtcp2_ssize written = -1;
        n = ngtcp2_conn_writev_stream(c.conn, &ps.path, &pi, buf, bufSize, &written,
                                      NGTCP2_WRITE_STREAM_FLAG_NONE, c.stream, v, vn, ts);
        if (written > 0) c.streamSent += uint64_t(written);
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND)
          n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, buf, bufSize, ts);
      } else {
        n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, buf, bufSize, ts);
      }
      if (n < 0) {
        sendBatch();  // what was written before the failure
        ctx_->log(fmt::format("quic data: write: {}", ngtcp2_strerror(int(n))));
        drop(c);
        return;
      }
      if (n == 0) break;
      sizes[count++] = size_t(n);
      off += size_t(n);
    }
    sendBatch();
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
  }

  // From the data node's foreign handler calls, never two at once; the buffers
  // are swapped out so the handler runs unlocked on stable views.
  void runHandlers(std::unique_lock<std::mutex>& lk) {
    if (pending_.empty()) return;
    std::swap(pending_, runPending_);
    std::swap(pendingSpans_, runSpans_);
    std::swap(pendingBytes_, runBytes_);
    lk.unlock();
    for (size_t k = 0; k < runPending_.size(); ++k) {
      size_t end = k + 1 < runPending_.size() ? runPending_[k + 1].first : runSpans_.size();
      views_.clear();
      for (size_t i = runPending_[k].first; i < end; ++i)
        views_.emplace_back(runBytes_.data() + runSpans_[i].first, runSpans_[i].second);
      currentPacketHandler()->onPackets(*runPending_[k].session, views_, *this);
    }
    runPending_.clear();
    runSpans_.clear();
    runBytes_.clear();
    lk.lock();
  }

  void timerLoop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested() && !stopping_) {
      ngtcp2_tstamp next = UINT64_MAX, now = nowTs();
      auto list = conns_;
      for (auto& c : list) {
        if (c->dead) continue;
        ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(c->conn);
        if (exp <= now) {
          int rv = ngtcp2_conn_handle_expiry(c->conn, now);
          if (rv != 0) {
            drop(*c);
            continue;
          }
          flush(*c);
          exp = ngtcp2_conn_get_expiry(c->conn);
        }
        next = std::min(next, exp);
      }
      auto wait = next == UINT64_MAX ? std::chrono::nanoseconds(std::chrono::milliseconds(200))
                                     : std::chrono::nanoseconds(next > now ? next - now : 0);
      wait = std::min<std::chrono::nanoseconds>(wait, std::chrono::milliseconds(200));
      timerWait_ = now + ngtcp2_tstamp(wait.count());
      cv_.wait_for(lk, wait);
      timerWait_ = 0;  // awake: it scans every connection before it sleeps again
    }
  }

  ServerContext* ctx_ = nullptr;
  bool datagrams_ = true;
  ngtcp2_cc_algo ccAlgo_ = NGTCP2_CC_ALGO_CUBIC;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int fd_ = -1;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::map<std::string, std::shared_ptr<Conn>> byCID_;
  std::map<uint32_t, std::shared_ptr<Conn>> bySession_;
  std::vector<uint8_t> plain_;
  std::vector<std::span<const uint8_t>> packets_;
  // Packets for the handler, gathered over one receive batch: per session
  // its first span; the spans are (offset, length) in pendingBytes_.
  struct PendingGroup {
    std::shared_ptr<ServerSession> session;
    size_t first;
  };
  std::vector<PendingGroup> pending_, runPending_;
  std::vector<std::pair<size_t, size_t>> pendingSpans_, runSpans_;
  std::vector<uint8_t> pendingBytes_, runBytes_;
  std::vector<std::span<const uint8_t>> views_;  // the receive thread's
  std::vector<std::shared_ptr<Conn>> dirty_;     // reached by this receive batch
  ngtcp2_tstamp timerWait_ = 0;  // when the sleeping timer thread wakes; 0 while it runs
  static constexpr size_t kTxBatch = q7::quic::UDPBatchSender::kMaxDatagrams;
  std::unique_ptr<uint8_t[]> txBuf_;  // packets of one flush, back to back
  q7::quic::UDPBatchSender batch_{-1};
  std::jthread timer_;
};

REGISTER_COMPONENT(QuicNode);

}  // namespace
}  // namespace q7ts
