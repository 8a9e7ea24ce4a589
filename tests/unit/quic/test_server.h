#pragma once
// A small QUIC server role for the client's tests: a TLS server session
// (test_server_tls.h) driven through the same QUIC hooks, our packet protection, and just enough
// of the transport to complete a handshake, answer ACKs, echo a stream and
// exchange datagrams. Its behaviour is steered by public fields.
#include <gtest/gtest.h>

#include <array>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quic/ack_tracker.h"
#include "quic/frames.h"
#include "quic/packet.h"
#include "quic/packet_protection.h"
#include "quic/stream.h"
#include "quic/tls_handshake.h"
#include "quic/transport_params.h"
#include "test_server_tls.h"

namespace q7::quic::test {

class TestServer {
 public:
  // Steering.
  uint64_t maxDatagramFrameSize = 1400;
  uint64_t initialMaxStreamsBidi = 1;
  uint64_t initialMaxData = 1 << 20, initialMaxStreamData = 1 << 20;
  bool echoStream = true;
  std::optional<CipherSuite> onlySuite;  // the one suite the server accepts
  std::array<uint8_t, 16> resetToken{};
  // receive() passes the length of this id to the header parser, because a short header carries
  // its connection id without a length byte.
  std::vector<uint8_t> scid = {0x5e, 0x7e, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
  bool retryScidParam = false;  // set by sendRetry
  std::vector<uint8_t> retryScid;

  // What arrived.
  std::vector<std::vector<uint8_t>> datagrams;
  std::string streamData;
  bool streamFin = false;
  bool gotClose = false;
  uint64_t closeCode = 0;
  bool closeApp = false;
  std::string closeReason;
  // clientOdcid stays the destination id of the very first Initial, even after a Retry; clientScid
  // is taken again from the Initial that follows the Retry.
  std::vector<uint8_t> clientOdcid, clientScid, lastToken;
  size_t initialDatagramSize = 0;
  bool handshakeDone = false;
  unsigned packetsReceived = 0;

  TestServer() { resetToken.fill(0xa5); }

  // ---- receiving ----
  void receive(std::span<const uint8_t> dgram) {
    size_t off = 0;
    while (off < dgram.size()) {
      auto h = parsePacketHeader(dgram.subspan(off), scid.size());
      if (!h) return;
      std::vector<uint8_t> pkt(dgram.begin() + long(off), dgram.begin() + long(off + h->length));
      off += h->length;
      if (h->type == PacketType::Initial) {
        lastToken.assign(h->token.begin(), h->token.end());
        if (!tlsStarted_) {
          initialDatagramSize = dgram.size();
          if (!retried_) clientOdcid.assign(h->dcid.begin(), h->dcid.end());
          clientScid.assign(h->scid.begin(), h->scid.end());
          start();
        }
      }
      size_t li = h->type == PacketType::Initial ? 0 : h->type == PacketType::Handshake ? 1 : 2;
      if (!rx_[li]) continue;
      if (!applyHeaderProtection(rx_[li]->headerProtection(), pkt, h->pnOffset, true)) continue;
      size_t pnLen = (pkt[0] & 3) + 1;
      uint64_t tr = 0;
      for (size_t i = 0; i < pnLen; ++i) tr = tr << 8 | pkt[h->pnOffset + i];
      uint64_t pn = decodePacketNumber(acks_[li].largest(), tr, pnLen);
      size_t hl = h->pnOffset + pnLen;
      if (li == 2 && ((pkt[0] >> 2) & 1) != keyPhase_) {
        // Sent before the client followed the update.
        if (!oldRx_ || !oldRx_->open(pn, {pkt.data(), hl}, pkt.data() + hl, pkt.size() - hl)) continue;
      } else {
        if (!rx_[li]->open(pn, {pkt.data(), hl}, pkt.data() + hl, pkt.size() - hl)) continue;
        if (li == 2) ++packetsInPhase;
      }
      ++packetsReceived;
      bool eliciting = false;
      WireReader r({pkt.data() + hl, pkt.size() - hl - 16});
      Frame f;
      while (!r.empty()) {
        if (parseFrame(r, f) != FrameParse::Ok) break;
        if (ackEliciting(f.kind)) eliciting = true;
        onFrame(li, f);
      }
      acks_[li].onPacketReceived(pn, eliciting, Time{});
    }
  }

  // ---- sending ----
  // Builds the server's next datagram (empty when nothing to send).
  std::vector<uint8_t> send() {
    std::vector<uint8_t> out;
    for (size_t li = 0; li < 3; ++li) {
      if (!tx_[li]) continue;
      std::vector<uint8_t> payload(1400);
      WireWriter w(payload);
      bool any = false;
      if (acks_[li].hasRanges() && acks_[li].newSinceAck()) {
        writeAckFrame(w, acks_[li].ranges(), 0);
        acks_[li].onAckSent();
        any = true;
      }
      if (!cryptoOut_[li].empty()) {
        // At most 1000 bytes per packet: 2500 queued bytes leave in three packets at offsets 0,
        // 1000 and 2000. Sent bytes are erased and not kept for a resend, so the test has to
        // deliver each datagram.
        size_t n = std::min<size_t>(cryptoOut_[li].size(), 1000);
        writeCryptoFrame(w, cryptoOff_[li], {cryptoOut_[li].data(), n});
        cryptoOff_[li] += n;
        cryptoOut_[li].erase(cryptoOut_[li].begin(), cryptoOut_[li].begin() + long(n));
        any = true;
      }
      if (li == 2) {
        if (handshakeDone && !doneSent_) {
          // 0x1e is the HANDSHAKE_DONE frame, which consists of its type alone.
          w.u8(0x1e);
          doneSent_ = any = true;
        }
        // Copied without any check or framing, so a test must supply complete encoded frames.
        for (auto& raw : rawFrames) w.bytes(raw);
        any |= !rawFrames.empty();
        rawFrames.clear();
        while (!dgOut.empty()) {
          writeDatagramFrame(w, dgOut.front(), true);
          dgOut.erase(dgOut.begin());
          any = true;
        }
        // A pending end of stream is enough on its own, which lets an empty stream be finished
        // with a frame of no data.
        if (!streamOut_.empty() || streamFinOut_) {
          size_t n = std::min<size_t>(streamOut_.size(), 1000);
          // The end mark goes only with the last piece: 1500 bytes leave as 1000 without it, then
          // 500 with it.
          bool fin = streamFinOut_ && n == streamOut_.size();
          writeStreamFrame(w, 0, streamOutOff_, {reinterpret_cast<const uint8_t*>(streamOut_.data()), n}, fin);
          streamOutOff_ += n;
          streamOut_.erase(0, n);
          if (fin) streamFinOut_ = false;
          any = true;
        }
      }
      // Stops before a packet number is used up for a level with nothing to say.
      if (!any) continue;
      // Zero bytes are PADDING frames, so a lone HANDSHAKE_DONE becomes a four-byte payload.
      if (w.size() < 4) w.zeros(4 - w.size());
      payload.resize(w.size());
      appendPacket(out, li, payload);
      // An Initial does not end the loop, so it can share its datagram with the Handshake packet
      // that follows.
      if (li == 1 || li == 2) break;  // keep datagrams small: one handshake-or-later packet each
    }
    return out;
  }

  // A raw 1-RTT frame to send with the next packet.
  std::vector<std::vector<uint8_t>> rawFrames;
  std::vector<std::vector<uint8_t>> dgOut;

  // Version 0 marks the packet as Version Negotiation. The client's ids come back swapped, its
  // source id as destination, so an Initial must have been received first. Each version is written
  // as four big-endian bytes.
  std::vector<uint8_t> versionNegotiation(std::vector<uint32_t> versions) const {
    std::vector<uint8_t> p = {0x80, 0, 0, 0, 0};
    p.push_back(uint8_t(clientScid.size()));
    p.insert(p.end(), clientScid.begin(), clientScid.end());
    p.push_back(uint8_t(clientOdcid.size()));
    p.insert(p.end(), clientOdcid.begin(), clientOdcid.end());
    for (uint32_t v : versions)
      for (int i = 3; i >= 0; --i) p.push_back(uint8_t(v >> (8 * i)));
    return p;
  }

  // A Retry for the client's first Initial; the server then forgets that Initial.
  std::vector<uint8_t> retry(std::vector<uint8_t> token) {
    retryScid = {0x7e, 0x7e, 0x7e, 0x7e, 0x01, 0x02, 0x03, 0x04};
    std::vector<uint8_t> p = {0xf0, 0, 0, 0, 1};
    p.push_back(uint8_t(clientScid.size()));
    p.insert(p.end(), clientScid.begin(), clientScid.end());
    p.push_back(uint8_t(retryScid.size()));
    p.insert(p.end(), retryScid.begin(), retryScid.end());
    p.insert(p.end(), token.begin(), token.end());
    uint8_t tag[16];
    retryIntegrityTag(clientOdcid, p, tag);
    p.insert(p.end(), tag, tag + 16);
    // Start over: the next Initial derives keys from the retry's connection id.
    retryScidParam = true;
    retried_ = true;
    tls_.reset();
    tlsStarted_ = false;
    for (auto& k : rx_) k.reset();
    for (auto& k : tx_) k.reset();
    acks_ = {AckTracker(true), AckTracker(true), AckTracker(false)};
    cryptoIn_ = {0, 0, 0};
    cryptoOff_ = {0, 0, 0};
    for (auto& c : cryptoOut_) c.clear();
    nextPN_ = {0, 0, 0};
    return p;
  }

  // Looks like a 40-byte short-header packet; the client recognises it by the token in the last 16
  // bytes, at positions 24 to 39.
  std::vector<uint8_t> statelessReset() const {
    std::vector<uint8_t> p(40, 0x17);
    p[0] = 0x43;
    std::copy(resetToken.begin(), resetToken.end(), p.end() - 16);
    return p;
  }

  // Moves both directions to the next key phase (RFC 9001 section 6); the
  // client must follow.
  void initiateKeyUpdate() {
    // Needs the 1-RTT keys of both directions, so call it only after the handshake. The header
    // protection key is passed along because a key update does not change it.
    auto tx = tx_[2]->nextPhase(tx_[2]->hpKey());
    auto rx = rx_[2]->nextPhase(rx_[2]->hpKey());
    tx_[2] = std::move(*tx);
    // Kept for packets the client sent before it followed. Only one earlier key is held; a second
    // update replaces it.
    oldRx_ = std::move(rx_[2]);
    rx_[2] = std::move(*rx);
    keyPhase_ ^= 1;
  }
  // 1-RTT packets that arrived in the current key phase.
  unsigned packetsInPhase = 0;

  // Bytes of post-handshake messages (session tickets) sent at the 1-RTT level.
  uint64_t appCryptoSent() const { return cryptoOff_[2]; }

  // Data is appended to what is still waiting, while the fin flag of the latest call replaces the
  // earlier one.
  void queueStream(std::string data, bool fin) {
    streamOut_ += data;
    streamFinOut_ = fin;
  }

 private:
  void appendPacket(std::vector<uint8_t>& out, size_t li, const std::vector<uint8_t>& payload) {
    uint64_t pn = nextPN_[li]++;
    std::vector<uint8_t> p;
    const std::vector<uint8_t>& dcid = clientScid;
    if (li == 2) {
      // The low bits 3 announce a four-byte packet number. In phase 1 the byte becomes 0x47.
      p.push_back(uint8_t(0x43 | (keyPhase_ << 2)));
      p.insert(p.end(), dcid.begin(), dcid.end());
    } else {
      // Gives 0xc3 for an Initial and 0xe3 for a Handshake packet, both with a four-byte packet
      // number.
      p.push_back(uint8_t(0xc3 | (li == 0 ? 0 : 0x20)));
      p.insert(p.end(), {0, 0, 0, 1});
      p.push_back(uint8_t(dcid.size()));
      p.insert(p.end(), dcid.begin(), dcid.end());
      const auto& myScid = scid;
      p.push_back(uint8_t(myScid.size()));
      p.insert(p.end(), myScid.begin(), myScid.end());
      // An Initial has a token length field, which is zero when sent by a server.
      if (li == 0) p.push_back(0);
      size_t len = 4 + payload.size() + 16;
      // The length covers packet number, payload and tag, written as a two-byte varint marked by
      // 0x40. A 1000-byte payload gives 1020, or 0x3fc, so the bytes are 0x43 0xfc.
      p.push_back(uint8_t(0x40 | (len >> 8)));
      p.push_back(uint8_t(len));
    }
    size_t pnOffset = p.size();
    for (int i = 3; i >= 0; --i) p.push_back(uint8_t(pn >> (8 * i)));
    size_t hl = p.size();
    p.insert(p.end(), payload.begin(), payload.end());
    p.resize(p.size() + 16);
    // Sealing comes before header protection: the seal authenticates the unmasked header, and the
    // mask is computed from a sample of the ciphertext.
    tx_[li]->seal(pn, {p.data(), hl}, p.data() + hl, payload.size());
    applyHeaderProtection(tx_[li]->headerProtection(), p, pnOffset, false);
    out.insert(out.end(), p.begin(), p.end());
  }

  void onFrame(size_t li, const Frame& f) {
    switch (f.kind) {
      case FrameKind::Crypto:
        if (f.offset == cryptoIn_[li]) {  // in-order delivery is enough here
          cryptoIn_[li] += f.data.size();
          if (tls_.write(li, f.data)) handshakeDone = true;
        }
        break;
      case FrameKind::Stream: {
        streamIn_.insert(f.offset, f.data, f.fin);
        auto d = streamIn_.takeAll();
        std::string text(d.begin(), d.end());
        streamData += text;
        bool fin = streamIn_.finalSize() && streamIn_.readOffset() == *streamIn_.finalSize() && !streamFin;
        if (fin) streamFin = true;
        if (echoStream && (!text.empty() || fin)) queueStream(text, fin);
        break;
      }
      case FrameKind::Datagram: datagrams.emplace_back(f.data.begin(), f.data.end()); break;
      case FrameKind::ConnectionClose:
        gotClose = true;
        closeCode = f.errorCode;
        closeApp = f.applicationClose;
        closeReason.assign(f.reason.begin(), f.reason.end());
        break;
      default: break;
    }
  }

  void start() {
    // Initial keys from the connection id the client used in this Initial.
    std::vector<uint8_t> dcidForKeys = retried_ ? retryScid : clientOdcid;
    auto sec = initialSecrets(dcidForKeys);
    rx_[0] = std::move(*PacketProtection::fromSecret(CipherSuite::Aes128Gcm, sec.client));
    tx_[0] = std::move(*PacketProtection::fromSecret(CipherSuite::Aes128Gcm, sec.server));
    tls_.start(onlySuite);
    tlsStarted_ = true;
  }

  void onSecrets(size_t li, CipherSuite s, const uint8_t* rd, const uint8_t* wr, size_t n) {
    suite = s;
    if (rd) rx_[li] = std::move(*PacketProtection::fromSecret(s, {rd, n}));
    if (wr) tx_[li] = std::move(*PacketProtection::fromSecret(s, {wr, n}));
  }
  std::vector<uint8_t> params() const {
    TransportParams p;
    p.originalDcid = clientOdcid;
    p.initialScid = scid;
    if (retryScidParam) p.retryScid = retryScid;
    p.statelessResetToken = resetToken;
    p.maxIdleTimeoutMs = 30000;
    p.initialMaxData = initialMaxData;
    p.initialMaxStreamDataBidiRemote = initialMaxStreamData;
    p.initialMaxStreamDataBidiLocal = initialMaxStreamData;
    p.initialMaxStreamsBidi = initialMaxStreamsBidi;
    p.maxDatagramFrameSize = maxDatagramFrameSize;
    return encodeTransportParams(p);
  }

 public:
  // The client's transport parameters as raw encoded bytes, left for the test to decode.
  std::vector<uint8_t> clientParams;
  CipherSuite suite = CipherSuite::Aes128Gcm;

 private:
  ServerTls tls_{ServerTlsHooks{
      [this](size_t li, CipherSuite s, const uint8_t* rd, const uint8_t* wr, size_t n) { onSecrets(li, s, rd, wr, n); },
      [this](size_t li, const uint8_t* d, size_t n) { cryptoOut_[li].insert(cryptoOut_[li].end(), d, d + n); },
      [this] { return params(); },
      [this](const uint8_t* d, size_t n) { clientParams.assign(d, d + n); }}};
  bool tlsStarted_ = false;
  uint8_t keyPhase_ = 0;
  std::unique_ptr<PacketProtection> oldRx_;
  bool retried_ = false;
  std::array<std::unique_ptr<PacketProtection>, 3> rx_, tx_;
  std::array<AckTracker, 3> acks_{AckTracker(true), AckTracker(true), AckTracker(false)};
  std::array<uint64_t, 3> nextPN_{0, 0, 0};
  std::array<std::vector<uint8_t>, 3> cryptoOut_;
  // cryptoOff_ is the stream offset of the next CRYPTO byte to send, cryptoIn_ that of the next
  // one expected from the client. Each level counts from 0 on its own.
  std::array<uint64_t, 3> cryptoOff_{0, 0, 0}, cryptoIn_{0, 0, 0};
  bool doneSent_ = false;
  std::string streamOut_;
  bool streamFinOut_ = false;
  uint64_t streamOutOff_ = 0;
  RecvBuffer streamIn_;
};

}  // namespace q7::quic::test
