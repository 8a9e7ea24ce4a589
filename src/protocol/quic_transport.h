#pragma once
// The QUIC transport: sealed packets to the node's data port over our QUIC
// client. When both sides support datagrams every sealed packet is one QUIC
// datagram, sent by one sender task from a bounded queue that drops its
// oldest entry when full; a path that keeps refusing full-size datagrams for
// 15 s gets its connection closed, which ends the tunnel so that the next
// connection can choose another transport. Without datagrams the session
// runs the stream framing on one bidirectional stream.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "protocol/data_transport.h"
#include "protocol/stream_framing.h"
#include "protocol/superframe.h"
#include "quic/endpoint.h"

namespace q7 {

inline constexpr size_t kQUICTxQueue = 4096;
inline constexpr size_t kQUICTxQueueBytes = 1u << 20;
// Datagrams the sender task takes from the queue and hands to the
// connection at once.
inline constexpr size_t kQUICTxBatch = 16;
inline constexpr std::chrono::seconds kQUICOversizeRun{15};
inline constexpr auto kQUICDialTimeout = std::chrono::milliseconds(3500);

// What the transport uses of a QUIC connection (the endpoint; tests use a
// double).
class QUICConn {
 public:
  virtual ~QUICConn() = default;
  virtual quic::DatagramSendResult sendDatagram(std::span<const uint8_t> payload) = 0;
  // Several in order: how many were sent; when fewer than all, failure says
  // why the next one was not. By default one sendDatagram each.
  virtual size_t sendDatagrams(std::span<const std::span<const uint8_t>> payloads, quic::DatagramSendResult& failure);
  // The zero time waits without a deadline.
  virtual Result<size_t> receiveDatagram(std::span<uint8_t> out, SteadyTime deadline) = 0;
  // A datagram already received, without waiting; none when there is none.
  virtual std::optional<size_t> tryReceiveDatagram(std::span<uint8_t>) { return std::nullopt; }
  virtual Status close(uint64_t code, std::string_view reason) = 0;
  virtual std::optional<IPAddr> remoteIP() const = 0;
};

// Wraps the library calls; without a connection both fail with
// "q7: quic connection is not established".
quic::DatagramSendResult quicSendDatagram(QUICConn* conn, std::span<const uint8_t> bytes);
Result<size_t> quicReceiveDatagram(QUICConn* conn, std::span<uint8_t> out, SteadyTime deadline);

// A run of oversize drops: it goes on while drops follow each other within
// 15 s; observe reports when the run has lasted 15 s.
struct quicOversizeSeries {
  WallTime firstAt{};  // zero: no run
  WallTime lastAt{};
  bool observe(WallTime now);
};

// Sealed datagrams waiting for the sender, laid out back to back in one
// byte ring beside a ring of their places, so the queue's memory is fixed
// (no buffer per slot that a full-size datagram once widened). It holds at
// most `capacity` datagrams and `bytes` bytes, and drops its oldest entry
// when either is reached. The byte bound keeps a queue of full-size
// datagrams to about 750 (several milliseconds at gigabit rates, and many
// round trips of a router's uplink) where 4096 of them would take 5.6 MiB.
class quicTxQueue {
 public:
  explicit quicTxQueue(size_t capacity = kQUICTxQueue, size_t bytes = kQUICTxQueueBytes);
  // Copies the datagram in; true when an older entry had to be dropped (or
  // this one, if it is larger than the whole ring).
  bool push(std::span<const uint8_t> bytes);
  // Waits for the next datagram and copies it into out; false once closed.
  bool pop(std::vector<uint8_t>& out);
  // Waits for a datagram, then copies up to out.size() of them, oldest
  // first, into out (each vector keeps its storage for the next call); how
  // many (0 once closed).
  size_t popUpTo(std::span<std::vector<uint8_t>> out);
  void close();
  size_t size();
  size_t bytesQueued();

 private:
  struct place {
    uint32_t offset = 0, length = 0;
    uint32_t skipped = 0;  // bytes left unused at the ring's end before it
  };
  void dropOldestLocked();

  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<uint8_t[]> ring_;  // pages become resident only as far as the queue ever reached
  size_t ringSize_;
  std::vector<place> places_;
  size_t head_ = 0, count_ = 0;
  size_t writeAt_ = 0, used_ = 0;  // next free byte; bytes held, with the skipped ones
  bool closed_ = false;
};

// Datagram mode.
class QUICTransport final : public DataTransport {
 public:
  QUICTransport(std::unique_ptr<QUICConn> conn, uint32_t sessionID, Clock& clock);
  ~QUICTransport() override;

  // enqueueQUICDatagram: never waits for the network.
  Status send(SealedPacket packet) override;
  Result<std::span<const uint8_t>> recv() override;
  // The next packet from datagrams the connection already holds, so that
  // the reader writes one receive batch to the device at once.
  Result<std::optional<std::span<const uint8_t>>> recvBuffered() override;
  void setDeadline(SteadyTime t) override;
  Status close() override;
  // No data peer is reported for QUIC: the node is the configured host,
  // whose addresses the tunnel pins past itself anyway.
  std::optional<IPAddr> remoteIP() const override { return std::nullopt; }
  bool datagram() const override { return true; }
  uint64_t droppedDatagrams() const override { return brokenFragments_.load(std::memory_order_relaxed); }

  uint64_t oversize() const { return quicOversize.load(std::memory_order_relaxed); }
  uint64_t txDropped() const { return quicTxDropped.load(std::memory_order_relaxed); }
  bool senderDead() const { return quicTxDead.load(std::memory_order_acquire); }
  // Starts the sender without sending (tests stall it this way first).
  void startSender();

  std::unique_ptr<QUICConn> quicConn;
  std::atomic<int64_t> quicDeadline{0};  // steady-clock ns; 0 = none
  std::atomic<uint64_t> quicOversize{0};
  std::atomic<uint64_t> quicTxDropped{0};
  std::atomic<bool> quicTxDead{false};

 private:
  void runQUICDatagramSender(std::stop_token st);
  void stopSender();

  Clock& clock_;
  quicTxQueue quicTxCh;
  std::once_flag quicTxOnce;
  std::once_flag quicTxCloseOnce;
  std::jthread sender_;
  SuperframeReassembler superframes_;  // the reading thread's
  std::vector<uint8_t> readBuf_;       // the reading thread's
  // What one datagram yields: a sealed packet, or nothing (an incomplete or
  // broken superframe fragment).
  std::optional<std::span<const uint8_t>> packetFrom(std::span<const uint8_t> dg);
  std::atomic<uint64_t> brokenFragments_{0};
};

// Stream mode: a DataStream over one QUIC stream; closing it closes the
// stream and then the connection.
class QUICSessionStream final : public DataStream {
 public:
  QUICSessionStream(std::shared_ptr<quic::Endpoint> ep, int64_t id) : ep_(std::move(ep)), id_(id) {}
  ~QUICSessionStream() override { (void)close(); }
  Result<size_t> read(uint8_t* buf, size_t n) override;
  Result<size_t> write(const uint8_t* buf, size_t n) override;
  void setDeadline(SteadyTime t) override;
  Status close() override;
  std::optional<IPAddr> remoteIP() const override { return std::nullopt; }  // as for datagrams

 private:
  std::shared_ptr<quic::Endpoint> ep_;
  int64_t id_;
  std::atomic<int64_t> deadline_{0};  // steady-clock ns; 0 = none
  std::atomic<bool> closed_{false};
};

// The transport settings of the dial: ALPN "q7core/1", datagrams on, the
// windows and timeouts of the data connection.
quic::Config quicDataConfig(const std::string& host);

// Dials host:port and returns the transport in the mode the two sides
// support: datagrams, or a stream when either side lacks them.
Result<std::unique_ptr<DataTransport>> openQUICData(const std::string& host, int64_t port, uint32_t sessionID,
                                                    Clock& clock);

}  // namespace q7
