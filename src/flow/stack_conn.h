#pragma once
// The client's side of a flow inside the user-space stack as a Conn: a TCP
// connection accepted by the stack, or the datagrams of one UDP flow.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "flow/conn.h"

struct tcp_pcb;

namespace q7::flow {

class gatewayCore;

class tcpStackConn final : public Conn, public std::enable_shared_from_this<tcpStackConn> {
 public:
  // Takes over an accepted connection (under the core lock).
  static std::shared_ptr<tcpStackConn> attach(tcp_pcb* pcb);
  ~tcpStackConn() override;
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Status Write(const uint8_t* buf, size_t n) override;
  void SetReadDeadline(SteadyTime t) override;
  Status Close() override;
  bool CloseWrite() override;
  // Keepalive on: idle 120 s, interval 30 s, 4 probes.
  void enableKeepalive();

  // Non-blocking forms for the relay hub. tryRead gives what has arrived (0:
  // nothing yet), then the end of the stream or the reset; tryWrite queues
  // what the send buffer takes now (0: no room) and sends it. memoryShort
  // tells that the stack ran out of memory with nothing of this connection
  // in flight: no sent-callback will follow, so the caller retries on its own.
  Result<size_t> tryRead(uint8_t* buf, size_t n);
  Result<size_t> tryWrite(const uint8_t* buf, size_t n, bool& memoryShort);
  // Called from the stack callbacks (under the core lock and this
  // connection's own lock) whenever data, room, the end of the stream or an
  // error arrives; it must not block. An empty function clears it.
  void setNotify(std::function<void()> fn);
  // The connection was reset or aborted by the stack.
  bool wasReset();

  // Stack callbacks.
  static int8_t onRecv(void* arg, tcp_pcb* pcb, void* p, int8_t err);
  static int8_t onSent(void* arg, tcp_pcb* pcb, uint16_t len);
  static void onErr(void* arg, int8_t err);

 private:
  tcpStackConn() = default;
  void detachLocked();  // under the core lock
  std::optional<Result<size_t>> takeLocked(uint8_t* buf, size_t n);  // under mu_
  void giveBack(size_t k);  // returns consumed bytes to the receive window

  tcp_pcb* pcb_ = nullptr;  // guarded by the core lock
  std::shared_ptr<tcpStackConn> self_;  // keeps us alive while the stack holds our pointer
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> rx_;
  size_t rxHead_ = 0;
  bool eof_ = false, reset_ = false, closed_ = false;
  uint64_t sentGen_ = 0;
  size_t recvPending_ = 0;  // read but not yet given back to the window (reader only)
  SteadyTime deadline_{};
  std::function<void()> notify_;  // under mu_
};

class udpStackConn final : public Conn {
 public:
  udpStackConn(std::weak_ptr<gatewayCore> gw, uint16_t stackPort) : gw_(std::move(gw)), port_(stackPort) {}
  Result<size_t> Read(uint8_t* buf, size_t n) override;
  Status Write(const uint8_t* buf, size_t n) override;
  void SetReadDeadline(SteadyTime t) override;
  Status Close() override;
  // A datagram from the client (from the stack callback); dropped when full.
  void deliver(const void* pbuf);

 private:
  std::weak_ptr<gatewayCore> gw_;
  uint16_t port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> q_;
  bool closed_ = false;
  SteadyTime deadline_{};
};

}  // namespace q7::flow
