#pragma once
// Watches the host's routing netlink for the network coming back: a link
// other than the tunnel's own going up and running, or an IPv4 default route
// appearing outside the tunnel. The panel uses it to cut a reconnect back-off
// short when the WAN returns.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <thread>

#include "base/error.h"

namespace q7 {

// Whether a buffer of routing netlink messages holds such an event.
// nameOf gives an interface's name from its index (empty when unknown).
bool netlinkSaysNetworkUp(std::span<const uint8_t> msgs, const std::function<std::string(int)>& nameOf);

class netChangeWatcher {
 public:
  // Calls onUp from its own thread for each batch of messages holding such
  // an event; ends with the object.
  static Result<std::unique_ptr<netChangeWatcher>> start(std::function<void()> onUp);
  ~netChangeWatcher();
  netChangeWatcher(const netChangeWatcher&) = delete;
  netChangeWatcher& operator=(const netChangeWatcher&) = delete;

 private:
  netChangeWatcher(int fd, std::function<void()> onUp);
  void run(std::stop_token st);
  int fd_;
  std::function<void()> onUp_;
  std::jthread thread_;
};

}  // namespace q7
