#pragma once
// Direct TCP flows terminated in the kernel's own stack. A client's packets
// towards a fake address are translated (client to an alias inside the fake
// range, fake destination to a listener on the TUN interface's own address)
// and written back into the TUN device; the kernel answers them (with its own
// offloads), and its answers, routed into the TUN towards the alias, come
// back through the splitter and are translated back. The accepted sockets
// are dialled out like any flow and relayed by one splice hub, so no byte
// of a flow is copied into this process.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "base/socket.h"
#include "flow/nat.h"
#include "flow/splice_hub.h"

namespace q7::flow {

class gatewayCore;

// The alias the kernel sees as every client: inside the fake range, which is
// routed into the TUN, and at its very end, far from what the pool hands out.
inline constexpr IPv4 kKernelAlias{198, 19, 255, 254};

class kernelTCP {
 public:
  kernelTCP(gatewayCore& gw, IPv4 local);
  ~kernelTCP();
  Status open();  // the listener on the local address
  void start();   // the accept task
  void stop();    // the listener closed and the accept task ended
  // A TCP packet the splitter took; false when it is not one for this core.
  bool inject(std::span<const uint8_t> pkt);
  // The same, rewritten where it lies (`offset` bytes of headroom before
  // it) and kept until flush writes every kept packet to the link in one
  // call. Only the device's reader calls these two.
  bool take(std::span<uint8_t> slot, size_t offset);
  void flush();
  void sweep() { nat_->sweep(); }

 private:
  void acceptLoop(std::stop_token st);
  void runFlow(int fd, std::shared_ptr<natFlow> f);

  gatewayCore& gw_;
  const IPv4 local_;
  spliceHub hub_;
  std::unique_ptr<natTable> nat_;
  int listen_ = -1;
  std::jthread accept_;
  std::vector<std::span<uint8_t>> kept_;  // the reader's own, until flush
  size_t keptOffset_ = 0;
  WallTime batchNow_{};
};

}  // namespace q7::flow
