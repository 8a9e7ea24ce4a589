#include "flow/gateway.h"

#include <cstring>
#include <fmt/format.h>

#include "base/bytes.h"
#include "base/inet_checksum.h"
#include "flow/gateway_core.h"
#include "flow/lwip_core.h"
#include "flow/stack_conn.h"

extern "C" {
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcp.h"
#include "lwip/udp.h"
}

namespace q7::flow {
namespace {

constexpr auto kSweepEvery = std::chrono::seconds(5);

ip4_addr_t lwipAddr(const IPv4& a) {
  ip4_addr_t r;
  std::memcpy(&r.addr, a.data(), 4);  // network order
  return r;
}

// Each gateway gets its own small subnet inside the (process-wide) stack.
std::pair<IPv4, IPv4> nextStackSubnet() {
  static std::atomic<uint32_t> n{0};
  // The third octet runs from 1 to 254 and then repeats: the 255th gateway gets 100.64.1.x again.
  uint8_t k = static_cast<uint8_t>(n.fetch_add(1) % 254 + 1);
  return {IPv4{100, 64, k, 1}, IPv4{100, 64, k, 2}};
}

err_t netifInit(netif* n) {
  n->name[0] = 'q';
  n->name[1] = '7';
  n->output = [](netif* nif, pbuf* p, const ip4_addr_t* a) -> err_t {
    return gatewayCore::netifOutput(nif, p, a);
  };
  n->flags = 0;
  return ERR_OK;
}

}  // namespace

RelayTimeouts& relayTimeouts() {
  static RelayTimeouts t;
  return t;
}

gatewayCore::gatewayCore(GatewayConfig c, IPv4 stackAddr, IPv4 alias)
    : cfg(std::move(c)), mtu(cfg.mtu ? cfg.mtu : 1500), nat(stackAddr, alias, clock()) {
  nat.setOnAbandoned([this] { releaseFlow(); });
}

// Also cleans up after a setUp that failed halfway, hence the null checks. After close() the three
// pointers are already null.
gatewayCore::~gatewayCore() {
  ctx.request_stop();
  hub.stop();
  coreLock lock;
  if (listener_) tcp_close(listener_);
  if (udp_) udp_remove(udp_);
  if (netif_) {
    netif_remove(netif_);
    delete netif_;
  }
}

Status gatewayCore::setUp() {
  ensureStack();
  if (auto st = hub.open(); !st) return fail("tun: relay hub: " + st.error().message());
  coreLock lock;
  netif_ = new netif{};
  ip4_addr_t addr = lwipAddr(nat.stackAddr()), mask = lwipAddr(IPv4{255, 255, 255, 0}), gw = lwipAddr(IPv4{});
  // Passing this stores it as the interface's state, which netifOutput casts back. ip4_input fits
  // because packets arrive without a link header.
  if (!netif_add(netif_, &addr, &mask, &gw, this, netifInit, ip4_input)) {
    delete netif_;
    netif_ = nullptr;
    return fail("tun: CreateNIC: cannot add interface");
  }
  netif_->mtu = static_cast<u16_t>(std::min<uint32_t>(mtu, 65535));
  netif_set_up(netif_);
  netif_set_link_up(netif_);

  tcp_pcb* l = tcp_new();
  ip_addr_t any = IPADDR4_INIT(0);
  // Despite its name, any now holds this gateway's own stack address, so gateways on different
  // subnets can bind the same port in the shared stack.
  ip_2_ip4(&any)->addr = addr.addr;
  // Connections of an earlier gateway on the same subnet may still linger
  // in TIME_WAIT; they must not keep this one from listening.
  if (l) ip_set_option(l, SOF_REUSEADDR);
  if (!l || tcp_bind(l, &any, kStackListenPort) != ERR_OK) {
    if (l) tcp_close(l);
    return fail("tun: tcp forwarder: cannot bind");
  }
  // On success lwIP frees l and returns a smaller listening pcb, so only listener_ may be used
  // from here on.
  listener_ = tcp_listen_with_backlog(l, 255);
  if (!listener_) return fail("tun: tcp forwarder: cannot listen");
  tcp_arg(listener_, this);
  tcp_accept(listener_, [](void* arg, tcp_pcb* pcb, err_t err) -> err_t {
    if (err != ERR_OK || !pcb) return ERR_VAL;
    auto* self = static_cast<gatewayCore*>(arg);
    self->onAccept(pcb);
    // lwIP must be told ERR_ABRT when the callback has aborted the pcb, or it would go on using
    // freed memory.
    return self->lastAcceptAborted_ ? ERR_ABRT : ERR_OK;
  });
  udp_ = udp_new();
  if (!udp_ || udp_bind(udp_, &any, kStackListenPort) != ERR_OK) return fail("tun: udp forwarder: cannot bind");
  udp_recv(udp_, [](void* arg, udp_pcb*, pbuf* p, const ip_addr_t*, u16_t port) {
    static_cast<gatewayCore*>(arg)->onUDP(p, port);
  }, this);
  return {};
}

// The pumps' shared pointers keep the core alive until close() ends them; the watchdog has a plain
// pointer and relies on close() joining it.
void gatewayCore::start() {
  auto self = shared_from_this();
  inPump_ = std::jthread([self] { self->pumpInbound(); });
  outPump_ = std::jthread([self] { self->pumpOutbound(); });
  watchdog_ = std::jthread([this] { watchFlows(); });
  hub.start();
}

Status gatewayCore::close() {
  std::call_once(closeOnce_, [&] {
    ctx.request_stop();
    // Comes before the joins: closing the link is what releases a blocked ReadPacket, while the
    // stop token ends the other two threads.
    closeResult_ = cfg.link->Close();
    if (inPump_.joinable()) inPump_.join();
    if (outPump_.joinable()) outPump_.join();
    if (watchdog_.joinable()) watchdog_.join();
    // The hub first: a handler that has not handed its flow over by then
    // keeps it, and endFlowTasks closes it.
    hub.stop();
    endFlowTasks();
    // Taken only after the tasks have ended. sendUDP needs the same lock, so holding it earlier
    // could block a task that close is waiting for.
    coreLock lock;
    if (listener_) {
      tcp_arg(listener_, nullptr);
      tcp_close(listener_);
      listener_ = nullptr;
    }
    if (udp_) {
      udp_remove(udp_);
      // With the pointers null, a late sendUDP returns a closed error and a late inject drops its
      // packet.
      udp_ = nullptr;
    }
    if (netif_) {
      netif_remove(netif_);
      delete netif_;
      netif_ = nullptr;
    }
  });
  return closeResult_;
}

void gatewayCore::pumpInbound() {
  for (;;) {
    auto pkt = cfg.link->ReadPacket();
    if (!pkt) {
      logf(fmt::format("tun: link read stopped: {}", pkt.error().message()));
      break;
    }
    inject(*pkt);
  }
  // An unreadable link also stops the outbound pump and the watchdog, which closes the registered
  // flows on its way out.
  ctx.request_stop();
}

void gatewayCore::pumpOutbound() {
  // Whatever the stack queued meanwhile goes to the link in one call: on
  // the TUN device that is one write, with a flow's segments coalesced.
  std::vector<std::vector<uint8_t>> batch;
  batch.reserve(kLinkBatch);
  for (;;) {
    // Waits for the first packet only; the rest of the batch is whatever is already queued, up to
    // kLinkBatch.
    auto b = out_.recv(ctx.get_token());
    if (!b) return;
    batch.push_back(std::move(*b));
    out_.tryRecvWhile(batch, [&](const std::vector<uint8_t>&) { return batch.size() < kLinkBatch; });
    auto st = cfg.link->WritePackets(batch);
    {
      // Buffers are recycled even when the write failed; beyond kLinkQueue they are simply freed.
      std::lock_guard lk(poolMu_);
      for (auto& p : batch)
        if (bufPool_.size() < kLinkQueue) bufPool_.push_back(std::move(p));
    }
    batch.clear();
    if (!st) {
      logf(fmt::format("tun: link write stopped: {}", st.error().message()));
      ctx.request_stop();
      return;
    }
  }
}

void gatewayCore::inject(std::span<const uint8_t> pkt) {
  if (pkt.empty()) return;
  // Only IPv4 is translated: the fake range and every route into the
  // tunnel are IPv4, so an IPv6 packet has no flow to reach here.
  if ((pkt[0] >> 4) != 4) return;
  // pbuf lengths are 16 bits, hence the clamp. PBUF_RAM gives one contiguous block, so len covers
  // the whole packet and the NAT can edit it in place without touching the caller's bytes.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<u16_t>(std::min<size_t>(pkt.size(), 65535)), PBUF_RAM);
  if (!p) return;
  auto* b = static_cast<uint8_t*>(p->payload);
  std::memcpy(b, pkt.data(), p->len);
  maybeSweep();
  natResult r = nat.translateIn(b, p->len, [this] { return acquireFlow(); });
  // Built from pkt, not p, because pkt still has the client's own addresses and ports. Byte 9 is
  // the IP protocol, 6 for TCP.
  if (r == natResult::Refused && pkt[9] == 6) writeRefusal(pkt.data(), pkt.size());
  if (r != natResult::Inject) {
    pbuf_free(p);
    return;
  }
  coreLock lock;
  // On ERR_OK the stack owns p; on any other result it is still ours to free.
  if (!netif_ || netif_->input(p, netif_) != ERR_OK) pbuf_free(p);
}

int8_t gatewayCore::netifOutput(netif* nif, void* pv, const void*) {
  auto* self = static_cast<gatewayCore*>(nif->state);
  auto* p = static_cast<pbuf*>(pv);
  std::vector<uint8_t> b;
  {
    std::lock_guard lk(self->poolMu_);
    if (!self->bufPool_.empty()) {
      b = std::move(self->bufPool_.back());
      self->bufPool_.pop_back();
    }
  }
  // A recycled buffer keeps its old size, so it is set to tot_len, the length of the whole pbuf
  // chain that is then gathered into it.
  b.resize(p->tot_len);
  pbuf_copy_partial(p, b.data(), p->tot_len, 0);
  if (self->nat.translateOut(b.data(), b.size())) {
    if (self->out_.trySend(std::move(b))) return ERR_OK;
  }
  std::lock_guard lk(self->poolMu_);
  if (self->bufPool_.size() < kLinkQueue) self->bufPool_.push_back(std::move(b));
  // A packet that was not translated or queued is dropped, yet lwIP sees success; its TCP resends
  // what is not acknowledged.
  return ERR_OK;
}

// A reset for a SYN the gateway refused: the client sees its connection refused.
void gatewayCore::writeRefusal(const uint8_t* syn, size_t len) {
  size_t hl = static_cast<size_t>(syn[0] & 0x0F) * 4;
  if (len < hl + 20) return;
  const uint8_t* t = syn + hl;
  // Acknowledges the SYN, which counts as one, plus any data it carried. With sequence 1000, total
  // length 160, a 20-byte IP header and a 40-byte TCP header, that is 1000 + 1 + 100 = 1101.
  uint32_t ack = loadBE32(t + 4) + 1 + static_cast<uint32_t>(loadBE16(syn + 2) - hl - (t[12] >> 4) * 4u);
  std::vector<uint8_t> r(40, 0);
  r[0] = 0x45;
  storeBE16(r.data() + 2, 40);
  r[8] = 64;
  r[9] = 6;
  // Source and destination are swapped, addresses here and ports below, so the reset seems to come
  // from the host the client dialed. The sequence number stays zero, as is usual in reply to a SYN
  // without an ACK.
  std::memcpy(r.data() + 12, syn + 16, 4);
  std::memcpy(r.data() + 16, syn + 12, 4);
  std::memcpy(r.data() + 20, t + 2, 2);
  std::memcpy(r.data() + 22, t, 2);
  storeBE32(r.data() + 28, ack);
  r[32] = 0x50;
  r[33] = 0x14;  // RST, ACK
  setIPv4HeaderChecksum(r.data());
  uint64_t s = pseudoHeaderSumIPv4(r.data() + 12, r.data() + 16, 6, 20);
  // The checksum field is still zero at this point, so it can be summed along with the rest of the
  // header.
  storeBE16(r.data() + 36, static_cast<uint16_t>(~checksumFold(checksumAdd(s, r.data() + 20, 20))));
  out_.trySend(std::move(r));
}

void gatewayCore::maybeSweep() {
  int64_t now = nowNanos();
  int64_t last = lastSweep_.load();
  if (now - last < std::chrono::nanoseconds(kSweepEvery).count() || !lastSweep_.compare_exchange_strong(last, now))
    return;
  nat.sweep();
}

// Runs inside the stack's accept callback and reports through lastAcceptAborted_ whether the pcb
// is gone.
void gatewayCore::onAccept(tcp_pcb* pcb) {
  lastAcceptAborted_ = false;
  auto f = nat.byStackPort(6, pcb->remote_port);
  if (!f || !nat.bindFlow(f)) {
    tcp_abort(pcb);
    lastAcceptAborted_ = true;
    return;
  }
  uint64_t task = beginFlowTask();
  if (!task) {  // closing
    tcp_abort(pcb);
    lastAcceptAborted_ = true;
    return;
  }
  auto conn = tcpStackConn::attach(pcb);
  // Held before the thread starts, so a close in between still finds the connection and closes it.
  holdConn(task, conn);
  runFlowTask(task, [self = shared_from_this(), task, conn, f] {
    // The hub runs this when a handed-over flow ends; the hub stops before
    // the core goes, so the plain pointer does not dangle.
    auto end = [core = self.get(), f] {
      core->releaseFlow();
      core->nat.release(f);
    };
    // The hub runs end for a flow it took; otherwise it runs here. Either way the slot and the NAT
    // entry are given back once.
    if (handleTCP(self, task, conn, f->dst, f->dstPort, end)) return;
    conn->Close();
    end();
  });
}

void gatewayCore::onUDP(void* pv, uint16_t port) {
  auto* p = static_cast<pbuf*>(pv);
  if (auto f = nat.byStackPort(17, port)) {
    if (auto c = nat.udpConn(f)) std::static_pointer_cast<udpStackConn>(c)->deliver(p);
    else startUDPFlow(f, p, port);
  }
  pbuf_free(p);
}

// The stack delivered a flow's first whole datagram: only now does the flow
// take a slot, so fragments of datagrams that never complete hold none.
void gatewayCore::startUDPFlow(std::shared_ptr<natFlow> f, void* firstDatagram, uint16_t port) {
  if (!acquireFlow()) {
    nat.drop(f);  // refused; a later datagram asks again
    return;
  }
  auto conn = std::make_shared<udpStackConn>(weak_from_this(), port);
  uint64_t task = nat.bindUDP(f, conn) ? beginFlowTask() : 0;
  if (!task) {  // closing
    conn->Close();
    releaseFlow();
    nat.release(f);
    return;
  }
  conn->deliver(firstDatagram);
  holdConn(task, conn);
  runFlowTask(task, [self = shared_from_this(), task, conn, f] {
    handleUDP(self, task, conn, f->dst, f->dstPort);
    conn->Close();
    self->releaseFlow();
    self->nat.release(f);
  });
}

Status gatewayCore::sendUDP(uint16_t stackPort, const uint8_t* data, size_t n) {
  // 65507 is the largest IPv4 UDP payload: 65535 less 20 bytes of IP header and 8 of UDP header.
  if (n > 65507) return fail("write: datagram too large");
  coreLock lock;
  if (!udp_) return fail(closedError());
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(n), PBUF_RAM);
  if (!p) return fail("write: out of memory");
  pbuf_take(p, data, static_cast<u16_t>(n));
  ip_addr_t to = IPADDR4_INIT(0);
  ip_2_ip4(&to)->addr = lwipAddr(nat.alias()).addr;
  err_t e = udp_sendto(udp_, p, &to, stackPort);
  // udp_sendto does not take over the pbuf, so it is freed whether or not the send worked.
  pbuf_free(p);
  if (e != ERR_OK) return fail("write: stack error " + std::to_string(e));
  return {};
}

// Zero means closing, so ids start at 1. The entry exists before its thread does, which makes
// endFlowTasks wait for it.
uint64_t gatewayCore::beginFlowTask() {
  std::lock_guard lk(tasksMu_);
  if (tasksClosing_) return 0;
  uint64_t id = ++taskSeq_;
  tasks_[id];
  return id;
}

void gatewayCore::runFlowTask(uint64_t id, std::function<void()> body) {
  // The task holds the core through its closure; the owner's Close waits
  // for this erase, so the core is still there when it runs.
  std::thread([this, id, body = std::move(body)]() mutable {
    body();
    // Drops the connections and the core reference held by the closure before the task counts as
    // finished.
    body = nullptr;
    std::lock_guard lk(tasksMu_);
    tasks_.erase(id);
    // Notified under the lock, so the waiter cannot return and let the core go while this call is
    // still using it.
    tasksCv_.notify_all();
  }).detach();
}

void gatewayCore::holdConn(uint64_t task, std::shared_ptr<Conn> c) {
  {
    std::lock_guard lk(tasksMu_);
    auto it = tasks_.find(task);
    if (!tasksClosing_ && it != tasks_.end()) {
      it->second.push_back(std::move(c));
      return;
    }
  }
  // endFlowTasks has already taken its list by now, so a connection that comes late is closed
  // here, outside the lock.
  c->Close();
}

void gatewayCore::releaseConns(uint64_t task) {
  std::lock_guard lk(tasksMu_);
  if (auto it = tasks_.find(task); it != tasks_.end()) it->second.clear();
}

void gatewayCore::endFlowTasks() {
  std::vector<std::shared_ptr<Conn>> open;
  {
    std::lock_guard lk(tasksMu_);
    tasksClosing_ = true;
    for (auto& [id, conns] : tasks_) open.insert(open.end(), conns.begin(), conns.end());
  }
  // Dials watch the stop token; closing both ends releases every read.
  for (auto& c : open) c->Close();
  open.clear();
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [&] { return tasks_.empty(); });
}

bool gatewayCore::acquireFlow() {
  // Counting before checking keeps two callers from both taking the last slot. An evicted flow
  // gives its count back only as its relay ends, so liveFlows can exceed kFlowCap for a while.
  int64_t n = liveFlows.fetch_add(1) + 1;
  if (n > kFlowCap) {
    if (evictStalestFlow()) {
      evictedFlows.fetch_add(1);
    } else {
      liveFlows.fetch_sub(1);
      refusedFlows.fetch_add(1);
      return false;
    }
  }
  int64_t peak = peakFlows.load();
  // A failed exchange reloads peak, so the loop ends once this or a higher value is stored.
  while (n > peak && !peakFlows.compare_exchange_weak(peak, n)) {
  }
  return true;
}

uint64_t gatewayCore::registerFlow(std::shared_ptr<std::atomic<int64_t>> lastActivity, std::function<void()> closeFn) {
  uint64_t id = flowSeq_.fetch_add(1) + 1;
  std::lock_guard lk(flowsMu_);
  flows_[id] = flowEntry{std::move(lastActivity), std::move(closeFn)};
  return id;
}

void gatewayCore::unregisterFlow(uint64_t id) {
  std::lock_guard lk(flowsMu_);
  flows_.erase(id);
}

void gatewayCore::watchFlows() {
  auto closeWhere = [&](auto pred) {
    std::vector<std::function<void()>> closing;
    {
      std::lock_guard lk(flowsMu_);
      for (auto& [id, e] : flows_)
        if (pred(e)) closing.push_back(e.closeFn);
    }
    // Called after flowsMu_ is released, because unregisterFlow takes the same mutex.
    for (auto& f : closing) f();  // each relay unregisters itself as it ends
  };
  for (;;) {
    auto check = std::chrono::nanoseconds(relayTimeouts().checkNs.load());
    // False means a stop was requested: all registered flows are closed, idle or not.
    if (!clock().sleepFor(check, ctx.get_token())) {
      closeWhere([](const flowEntry&) { return true; });
      return;
    }
    int64_t now = nowNanos(), idle = relayTimeouts().idleNs.load();
    closeWhere([&](const flowEntry& e) { return now - e.lastActivity->load() >= idle; });
  }
}

bool gatewayCore::evictStalestFlow() {
  int64_t now = nowNanos();
  std::function<void()> closeFn;
  {
    std::lock_guard lk(flowsMu_);
    auto stalest = flows_.end();
    for (auto it = flows_.begin(); it != flows_.end(); ++it) {
      int64_t t = it->second.lastActivity->load();
      if (t < now && (stalest == flows_.end() || t < stalest->second.lastActivity->load())) stalest = it;
    }
    if (stalest == flows_.end()) return false;
    // If even the stalest flow was active within kEvictMinIdle, none is given up and the new flow
    // is refused.
    if (now - stalest->second.lastActivity->load() < std::chrono::nanoseconds(kEvictMinIdle).count()) return false;
    closeFn = std::move(stalest->second.closeFn);
    // Removed under the lock so that no second eviction picks it; the relay's own unregisterFlow
    // then finds nothing to erase.
    flows_.erase(stalest);
  }
  closeFn();
  return true;
}

Result<std::unique_ptr<Gateway>> Gateway::New(GatewayConfig cfg) {
  if (!cfg.engine || !cfg.link || !cfg.outbound) return fail("tun: Engine, Link and Outbound are required");
  auto [stackAddr, alias] = nextStackSubnet();
  auto core = std::make_shared<gatewayCore>(std::move(cfg), stackAddr, alias);
  if (auto st = core->setUp(); !st) return fail(st.error());
  return std::unique_ptr<Gateway>(new Gateway(std::move(core)));
}

// Needed even if Close was not called, since the pumps hold references to the core; after Close it
// does nothing more.
Gateway::~Gateway() { (void)core_->close(); }
void Gateway::Start() { core_->start(); }
Status Gateway::Close() { return core_->close(); }
void Gateway::InjectPacket(std::span<const uint8_t> pkt) { core_->inject(pkt); }
uint32_t Gateway::MTU() const { return core_->mtu; }
// The counters are read one by one, so under load they may not belong to the same instant.
GatewayCounters Gateway::Counters() const {
  return GatewayCounters{core_->liveFlows.load(), core_->peakFlows.load(), core_->refusedFlows.load(),
                         core_->evictedFlows.load()};
}

}  // namespace q7::flow
