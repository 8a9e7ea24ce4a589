#pragma once
// The relays of every kernel-terminated TCP flow of one gateway, run by one
// event thread: epoll (edge-triggered) on both sockets of each flow, and
// each way moved with splice through its own pipe, so no byte is copied
// into this process. A way does not read its source while its pipe is full,
// so a slow side slows the other down to its own pace.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace q7::flow {

class socketConn;

class spliceHub {
 public:
  // now: the activity clock, stored into a flow's `last` at each read that
  // moves bytes.
  explicit spliceHub(std::function<int64_t()> now);
  ~spliceHub();
  spliceHub(const spliceHub&) = delete;
  spliceHub& operator=(const spliceHub&) = delete;

  Status open();  // the epoll set and its wake-up eventfd
  void start();
  // Ends every flow on the hub thread (both sockets closed, each onEnd run)
  // and waits for it. Later adoptions are refused.
  void stop();
  // Relays a and b both ways until both ways ended, either side failed or a
  // close was requested; then closes both and runs onEnd on the hub thread.
  // beforeStart gets the flow's id before the hub can see the flow (to
  // register it where a close may come from). False, with nothing taken
  // over and beforeStart not run, once the hub has stopped.
  bool adopt(std::shared_ptr<socketConn> a, std::shared_ptr<socketConn> b,
             std::shared_ptr<std::atomic<int64_t>> last, std::function<void()> onEnd,
             const std::function<void(uint64_t)>& beforeStart = {});
  // Has the hub thread end a flow. Safe from any thread, and harmless for
  // a flow that has ended.
  void requestClose(uint64_t id);
  size_t flowCount() const { return live_.load(); }

 private:
  struct flow;

  void run();
  bool pump(flow& f);  // true when the flow still had bytes moving at the end of its turn
  void endFlow(uint64_t id);
  void wake();

  std::function<int64_t()> now_;
  int epfd_ = -1, evfd_ = -1;
  std::jthread thread_;
  std::atomic<uint64_t> seq_{0};
  std::atomic<size_t> live_{0};

  std::mutex mu_;  // never held while a flow is pumped or ended
  std::vector<std::unique_ptr<flow>> incoming_;
  std::vector<uint64_t> closing_;
  bool started_ = false, stopping_ = false;

  // The hub thread's own.
  std::unordered_map<uint64_t, std::unique_ptr<flow>> flows_;
  std::vector<uint64_t> again_;  // flows whose turn ended with bytes still moving
};

}  // namespace q7::flow
