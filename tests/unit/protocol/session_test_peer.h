#pragma once
// Test fixtures for the data session: a UDP peer on loopback that plays the
// data node, and sealing of server-to-client packets.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/udp_gso.h"

#include "base/crypto.h"

namespace q7::testing {

using Bytes = std::vector<uint8_t>;

// The session key of the frame tests and a ChaCha20-Poly1305 cipher under it.
inline const std::string kKey(32, '\x42');
inline std::unique_ptr<Aead> chacha() { return *Aead::create(Aead::Algo::ChaCha20Poly1305, kKey); }

inline Bytes sealS2C(Aead& aead, uint32_t sessionID, uint32_t seq, const Bytes& plain) {
  Bytes out(12 + plain.size() + 16);
  uint8_t* h = out.data();
  for (int i = 0; i < 4; ++i) {
    h[i] = uint8_t(sessionID >> (24 - 8 * i));
    h[4 + i] = uint8_t(seq >> (24 - 8 * i));
  }
  std::memcpy(h + 8, "S2C\0", 4);
  if (!aead.seal(h, plain.data(), plain.size(), h + 12)) throw std::runtime_error("seal");
  return out;
}

inline std::optional<Bytes> openC2S(Aead& aead, const Bytes& sealed) {
  if (sealed.size() < 28) return std::nullopt;
  Bytes plain(sealed.size() - 28);
  if (!aead.open(sealed.data(), sealed.data() + 12, sealed.size() - 12, plain.data())) return std::nullopt;
  return plain;
}

// A UDP socket on loopback that remembers who last wrote to it.
class UdpPeer {
 public:
  explicit UdpPeer(bool v6 = false) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind");
    getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~UdpPeer() {
    stop();
    ::close(fd_);
  }
  int port() const { return port_; }

  // One datagram, or nullopt after timeoutMs.
  std::optional<Bytes> recv(int timeoutMs = 2000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::nullopt;
    Bytes buf(65536);
    client_len_ = sizeof client_;
    ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client_), &client_len_);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
  void send(const Bytes& b) {
    ::sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&client_), client_len_);
  }
  // One segmented send (UDP_SEGMENT): the kernel cuts `run` into datagrams of
  // `seg` bytes, the last one possibly shorter. False when it refuses.
  bool sendSegmented(const Bytes& run, uint16_t seg) {
    iovec iov{const_cast<uint8_t*>(run.data()), run.size()};
    alignas(cmsghdr) uint8_t control[kGSOControlSize];
    msghdr m{};
    m.msg_name = &client_;
    m.msg_namelen = client_len_;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    setUDPSegment(m, control, seg);
    return ::sendmsg(fd_, &m, 0) == ssize_t(run.size());
  }

  // Answers every datagram with what fn returns (nothing for an empty result)
  // on a thread of its own until stop().
  void serve(std::function<std::vector<Bytes>(const Bytes&)> fn) {
    running_ = true;
    thread_ = std::thread([this, fn] {
      while (running_) {
        auto dg = recv(50);
        if (!dg) continue;
        for (const auto& out : fn(*dg)) send(out);
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  sockaddr_storage client_{};
  socklen_t client_len_ = 0;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

}  // namespace q7::testing
