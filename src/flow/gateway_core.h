#pragma once
// The gateway's shared state, used by the pumps, the stack callbacks and
// the flow tasks. Close ends every flow task before it returns.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>

#include "base/sync.h"
#include "flow/gateway.h"
#include "flow/kernel_tcp.h"
#include "flow/nat.h"
#include "flow/relay_hub.h"

struct netif;
namespace q7::flow {
class tcpStackConn;
}
struct tcp_pcb;
struct udp_pcb;

namespace q7::flow {

inline constexpr int64_t kFlowCap = 128;
inline constexpr auto kEvictMinIdle = std::chrono::seconds(5);
inline constexpr size_t kLinkQueue = 256;
inline constexpr size_t kLinkBatch = 64;  // packets handed to the link per call
inline constexpr auto kFlowDialTimeout = std::chrono::seconds(15);


class gatewayCore : public std::enable_shared_from_this<gatewayCore> {
 public:
  explicit gatewayCore(GatewayConfig cfg, IPv4 stackAddr, IPv4 alias);
  ~gatewayCore();

  Status setUp(std::optional<IPv4> kernelAddr);  // interface and listeners, under the core lock
  void start();
  Status close();
  void inject(std::span<const uint8_t> pkt);
  void injectInPlace(std::span<uint8_t> slot, size_t offset);
  void flush();

  bool acquireFlow();
  void releaseFlow() { liveFlows.fetch_sub(1); }
  uint64_t registerFlow(std::shared_ptr<std::atomic<int64_t>> lastActivity, std::function<void()> closeFn);
  void unregisterFlow(uint64_t id);
  bool evictStalestFlow();
  // Closes the flows idle for the relay idle limit, every check interval;
  // closes them all once the gateway stops.
  void watchFlows();

  // Flow tasks. Close closes every connection a task holds and waits for
  // the task to end, so no task outlives the gateway's owner (its clock,
  // its log sink). holdConn closes c at once when Close has begun.
  uint64_t beginFlowTask();  // 0 once Close has begun
  void runFlowTask(uint64_t task, std::function<void()> body);  // its own thread
  void holdConn(uint64_t task, std::shared_ptr<Conn> c);
  // Lets go of the connections a task holds: it hands them to the relay hub.
  void releaseConns(uint64_t task);

  void logf(const std::string& line) const { emit(cfg.log, line); }
  Clock& clock() const { return cfg.clock ? *cfg.clock : systemClock(); }
  int64_t nowNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().now().time_since_epoch()).count();
  }
  DialContext dialContext() const {
    return DialContext{ctx.get_token(), std::chrono::steady_clock::now() + kFlowDialTimeout};
  }

  // Stack callbacks (under the core lock).
  static int8_t netifOutput(netif* nif, void* p, const void* ipaddr);
  void onAccept(tcp_pcb* pcb);
  void onUDP(void* p, uint16_t port);

  // The UDP sender for a flow's stack connection (takes the core lock).
  Status sendUDP(uint16_t stackPort, const uint8_t* data, size_t n);

  // The outbound queue to the link, for the kernel core: a reused buffer,
  // a packet queued (dropped when the queue is full), a SYN refused.
  std::vector<uint8_t> linkBuffer();
  void toLink(std::vector<uint8_t>&& pkt);
  void refuse(std::span<const uint8_t> syn) { writeRefusal(syn.data(), syn.size()); }

  GatewayConfig cfg;
  uint32_t mtu;
  std::stop_source ctx;
  natTable nat;

  std::atomic<int64_t> liveFlows{0}, peakFlows{0}, refusedFlows{0}, evictedFlows{0};

 private:
  void pumpInbound();
  void pumpOutbound();
  void writeRefusal(const uint8_t* syn, size_t len);
  void maybeSweep();
  void startUDPFlow(std::shared_ptr<natFlow> f, void* firstDatagram, uint16_t port);

  struct flowEntry {
    std::shared_ptr<std::atomic<int64_t>> lastActivity;
    std::function<void()> closeFn;
  };
  std::mutex flowsMu_;
  std::unordered_map<uint64_t, flowEntry> flows_;
  std::atomic<uint64_t> flowSeq_{0};

  std::mutex tasksMu_;
  std::condition_variable tasksCv_;
  std::unordered_map<uint64_t, std::vector<std::shared_ptr<Conn>>> tasks_;  // conns each task holds
  uint64_t taskSeq_ = 0;
  bool tasksClosing_ = false;
  void endFlowTasks();

  netif* netif_ = nullptr;  // guarded by the core lock
  tcp_pcb* listener_ = nullptr;
  udp_pcb* udp_ = nullptr;
  Channel<std::vector<uint8_t>> out_{kLinkQueue};
  std::mutex poolMu_;
  std::vector<std::vector<uint8_t>> bufPool_;  // reused outbound packet buffers
  std::jthread inPump_, outPump_, watchdog_;
  std::once_flag closeOnce_;
  Status closeResult_;
  std::atomic<int64_t> lastSweep_{0};
  bool lastAcceptAborted_ = false;  // under the core lock
  std::unique_ptr<kernelTCP> kernel_;

 public:
  // Relays the dialled TCP flows; last member, so it stops first.
  relayHub hub{*this};
};

// Flow handlers (their own tasks). handleTCP hands a dialled flow to the
// relay hub, which runs onEnd when the flow is over, and answers true; false
// when the flow ended in the handler (the caller closes the client and ends
// the flow).
bool handleTCP(std::shared_ptr<gatewayCore> gw, uint64_t task, std::shared_ptr<tcpStackConn> client, IPv4 dst,
               uint16_t port, std::function<void()> onEnd);
// The route of a TCP flow to dst:port: by its address, or for port 443 by
// the server name of the client's first read (kept in prefix, to be sent on).
Verdict routeTCPFlow(const Engine& engine, Conn& client, IPv4 dst, uint16_t port, std::vector<uint8_t>& prefix);
void handleUDP(std::shared_ptr<gatewayCore> gw, uint64_t task, std::shared_ptr<Conn> client, IPv4 dst,
               uint16_t port);
void handleDNS(std::shared_ptr<gatewayCore> gw, std::shared_ptr<Conn> client);

}  // namespace q7::flow
