/*
 * A listening loopback socket is held without ever blocking the test: the kernel completes
 * connections, and the count is brought up to date only when it is asked for. The same bind helper
 * also finds a free port.
 */
#include "tests/fakes/fake_tcp_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarn::test {

namespace {

int BoundSocket(int port, int& boundPort) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return -1;
  }
  boundPort = ntohs(a.sin_port);
  return fd;
}

}  // namespace

FakeTcpListener::FakeTcpListener(int port) {
  fd_ = BoundSocket(port, port_);
  if (fd_ >= 0 && listen(fd_, 64) != 0) {
    close(fd_);
    fd_ = -1;
  }
}

FakeTcpListener::~FakeTcpListener() {
  if (fd_ >= 0) close(fd_);
}

int FakeTcpListener::Accepted() {
  for (;;) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 only looks, so accept4 is reached just when a connection is waiting and an
    // empty backlog ends the loop.
    if (fd_ < 0 || poll(&p, 1, 0) != 1) break;
    int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    ++accepted_;
    close(c);
  }
  return accepted_;
}

// Returns 0 when no socket could be bound.
int UnusedTcpPort() {
  int port = 0;
  int fd = BoundSocket(0, port);
  if (fd >= 0) close(fd);
  return port;
}

}  // namespace zarn::test
