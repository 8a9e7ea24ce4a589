#pragma once
// The byte relays of every dialled TCP flow of one gateway, run by one event
// thread: epoll (edge-triggered) on the upstream sockets, and an eventfd that
// the stack side's callbacks signal when a flow's client connection has data,
// room or an error. Each direction holds at most one pooled 16 KiB buffer
// while it has bytes in flight and none while it is idle; a side is not read
// while what was read from it has not been written out to the other side.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace q7::flow {

class gatewayCore;
class tcpStackConn;
class socketConn;

class relayHub {
 public:
  explicit relayHub(gatewayCore& gw);
  ~relayHub();
  relayHub(const relayHub&) = delete;
  relayHub& operator=(const relayHub&) = delete;

  // The epoll set and the eventfd (at the gateway's construction).
  Status open();
  void start();
  // Ends every flow on the hub thread (both sides closed, each flow's end
  // callback run) and waits for the thread. Later adoptions are refused.
  void stop();
  // Takes over a dialled flow: registers it with the gateway's idle watchdog
  // and eviction and relays it until both ways are done, either side fails or
  // a close is requested; then closes both sides and runs onEnd on the hub
  // thread. False, with nothing taken over, once the hub has stopped.
  bool adopt(std::shared_ptr<tcpStackConn> client, std::shared_ptr<socketConn> upstream, std::function<void()> onEnd);
  // Has the hub thread end a flow. Safe from any thread, and harmless for a
  // flow that has already ended.
  void requestClose(uint64_t id);

 private:
  struct direction;
  struct flow;

  void run();
  void pump(flow& f);
  bool pumpUp(flow& f, bool& failed);    // client -> upstream
  bool pumpDown(flow& f, bool& failed);  // upstream -> client
  void endFlow(uint64_t id);
  void markReady(flow* f);
  void wakeLocked();  // under mu_
  void releaseBuffer(direction& d);

  gatewayCore& gw_;
  int epfd_ = -1, evfd_ = -1;
  std::jthread thread_;
  std::atomic<uint64_t> seq_{0};

  // Shared with the stack callbacks and other threads; never held while the
  // hub calls into a flow.
  std::mutex mu_;
  std::vector<uint64_t> ready_, closing_;
  std::vector<std::unique_ptr<flow>> incoming_;
  bool started_ = false, stopping_ = false, sleeping_ = false, signaled_ = false;

  // The hub thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<flow>> flows_;
  std::vector<uint64_t> starved_;  // flows the stack had no memory for; retried on a timer
  std::chrono::steady_clock::time_point starvedSince_{};
};

}  // namespace q7::flow
