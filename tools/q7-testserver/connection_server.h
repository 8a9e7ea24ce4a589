#pragma once
// Accepts connections on a listening socket and serves each on a thread of
// its own; finished connections are reaped at the next accept so a long run
// does not pile them up. stop() closes the listener and every open
// connection, then waits for their threads.
#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/socket.h"

namespace q7ts {

class ConnectionServer {
 public:
  using ServeFn = std::function<void(q7::Socket&)>;

  ~ConnectionServer() { stop(); }

  void start(std::unique_ptr<q7::Socket> listener, ServeFn serve) {
    listener_ = std::move(listener);
    serve_ = std::move(serve);
    acceptor_ = std::jthread([this] { acceptLoop(); });
  }

  void stop() {
    if (!listener_) return;
    listener_->close();
    if (acceptor_.joinable()) acceptor_.join();
    std::list<Conn> conns;
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c.sock->close();
      conns.swap(conns_);
    }
    for (auto& c : conns)
      if (c.thread.joinable()) c.thread.join();
  }

 private:
  struct Conn {
    std::shared_ptr<q7::Socket> sock;
    std::jthread thread;
  };

  void acceptLoop() {
    for (;;) {
      if (!listener_->wait(POLLIN)) return;  // closed by stop()
      int fd = ::accept4(listener_->fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto sock = std::make_shared<q7::Socket>(fd);
      std::lock_guard lk(mu_);
      if (listener_->closed()) return;
      for (auto it = conns_.begin(); it != conns_.end();) {
        if (it->sock->closed()) {
          it->thread.join();
          it = conns_.erase(it);
        } else {
          ++it;
        }
      }
      conns_.push_back(Conn{sock, std::jthread([this, sock] {
                              serve_(*sock);
                              sock->close();
                            })});
    }
  }

  std::unique_ptr<q7::Socket> listener_;
  ServeFn serve_;
  std::jthread acceptor_;
  std::mutex mu_;
  std::list<Conn> conns_;
};

}  // namespace q7ts
