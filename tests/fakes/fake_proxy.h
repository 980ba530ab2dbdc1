// An HTTP proxy on 127.0.0.1 that tunnels CONNECT requests. It starts closed:
// its port is bound but not listening, so connections to it are refused until
// Open(), as a proxy that is down or refusing would.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::fakes {

class FakeConnectProxy {
 public:
  FakeConnectProxy();
  ~FakeConnectProxy();
  FakeConnectProxy(const FakeConnectProxy&) = delete;
  FakeConnectProxy& operator=(const FakeConnectProxy&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Starts accepting; callable from any thread.
  void Open();
  // Tunnels served so far.
  int Tunnels() const { return tunnels_.load(); }

 private:
  void Accept();
  void Tunnel(int client);

  int listenFd_ = -1, wake_[2] = {-1, -1}, port_ = 0;
  std::atomic<int> tunnels_{0};
  std::atomic<bool> stopping_{false};
  std::mutex lock_;
  std::vector<int> clients_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace zarn::fakes
