/*
 * A loopback port is bound at construction, and Open() makes it listen and starts an acceptor
 * thread that gives each connection a thread of its own. That thread reads the request head,
 * connects to the target and copies bytes both ways until one side ends. The descriptor and thread
 * lists are shared between acceptor and destructor under lock_. Shutdown has a fixed order: stop
 * the acceptor, shut the client sockets down, join the threads, then close descriptors.
 */
#include "tests/fakes/fake_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

namespace zarn::fakes {

namespace {

// Returns a connected socket the caller must close, or -1. inet_pton reads dotted IPv4 only, so
// "localhost" is the one name that works.
int ConnectTo(const std::string& host, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (fd < 0 || ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a.sin_addr) != 1 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the buffer, so the loop moves on by what was taken. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

FakeConnectProxy::FakeConnectProxy() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The zeroed sin_port asks the kernel for a free port; getsockname then reads back which one it
  // chose.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("fake proxy: cannot bind");
  port_ = ntohs(a.sin_port);
}

FakeConnectProxy::~FakeConnectProxy() {
  // Set before the write, so that the acceptor, once woken by the byte, finds the flag up and
  // leaves its loop.
  stopping_ = true;
  char one = 1;
  (void)!::write(wake_[1], &one, 1);
  // Not joinable if Open() was not called. After the join nothing adds to clients_ or threads_, so
  // the later loops need no lock.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> g(lock_);
    // Makes a blocked recv return so the thread can end. Closing waits until after the joins, or
    // the number could be reused while a thread still holds it.
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : clients_) ::close(fd);
  ::close(listenFd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void FakeConnectProxy::Open() {
  if (::listen(listenFd_, 16) != 0) throw std::runtime_error("fake proxy: cannot listen");
  acceptor_ = std::thread([this] { Accept(); });
}

void FakeConnectProxy::Accept() {
  pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  while (!stopping_) {
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents) continue;
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard<std::mutex> g(lock_);
    clients_.push_back(c);
    threads_.emplace_back([this, c] { Tunnel(c); });
  }
}

void FakeConnectProxy::Tunnel(int client) {
  std::string head;
  char buf[16384];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  // "CONNECT host:port HTTP/1.1"
  int upstream = -1;
  if (head.rfind("CONNECT ", 0) == 0) {
    // For "CONNECT a:80 HTTP/1.1" the space is found at 12, so 12 - 8 = 4 characters give "a:80".
    std::string target = head.substr(8, head.find(' ', 8) - 8);
    size_t colon = target.rfind(':');
    if (colon != std::string::npos) upstream = ConnectTo(target.substr(0, colon), std::atoi(target.c_str() + colon + 1));
  }
  if (upstream < 0) {
    const char* no = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    SendAll(client, no, std::char_traits<char>::length(no));
    return;
  }
  // Counted before the reply goes out, so a client that has read the 200 already finds its tunnel
  // in Tunnels().
  ++tunnels_;
  const char* ok = "HTTP/1.1 200 Connection established\r\n\r\n";
  // The client may send data right behind the head; recv has already consumed it, so it must be
  // passed on before the copy loop.
  std::string early = head.substr(head.find("\r\n\r\n") + 4);
  if (SendAll(client, ok, std::char_traits<char>::length(ok)) &&
      (early.empty() || SendAll(upstream, early.data(), early.size()))) {
    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
    for (bool open = true; open;) {
      if (::poll(fds, 2, -1) <= 0) break;
      for (int i = 0; i < 2 && open; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // 1 - i is the opposite side. End of stream or an error on either side closes the tunnel
        // for both.
        open = n > 0 && SendAll(fds[1 - i].fd, buf, static_cast<size_t>(n));
      }
    }
  }
  ::shutdown(client, SHUT_RDWR);
  ::close(upstream);
}

}  // namespace zarn::fakes
