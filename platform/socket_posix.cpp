/*
 * TCP and UDP connections over POSIX sockets. Connect resolves the host, walks the addresses until
 * one connects and stores the descriptor in the returned object; on failure that object is simply
 * closed. TCP connects in non-blocking mode to bound the wait, then goes back to blocking mode for
 * SendAll and Receive. Calls interrupted by a signal are retried when sending, receiving and
 * waiting for a datagram.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform {

// Lifts the soft limit to the hard one, which needs no privilege. If that fails, the old limit
// stays in force.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

TcpConnection TcpConnection::Connect(const std::string& host, int port, int connectTimeoutMs,
                                     int ioTimeoutMs) {
  TcpConnection c;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return c;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    // The socket turns writable when the attempt ends, whether it succeeded or failed, so SO_ERROR
    // has to tell which. On a time-out rc stays non-zero and the next address is tried.
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int err = 0;
      socklen_t len = sizeof err;
      if (::poll(&p, 1, connectTimeoutMs) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0)
        rc = 0;
    }
    if (rc != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  if (fd < 0) return c;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (ioTimeoutMs > 0) {
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 and 500000.
    timeval tv{ioTimeoutMs / 1000, (ioTimeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  c.handle_ = fd;
  return c;
}

bool TcpConnection::SendAll(std::string_view data) {
  while (!data.empty()) {
    // May accept only part of the data: if 4 of 10 bytes go, the loop sends the other 6.
    // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE that would end the
    // process.
    ssize_t n = ::send(static_cast<int>(handle_), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t TcpConnection::Receive(void* buffer, size_t n) {
  for (;;) {
    ssize_t got = ::recv(static_cast<int>(handle_), buffer, n, 0);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void TcpConnection::Close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  // Makes a second Close harmless, which matters because the destructor and move assignment call
  // it as well.
  handle_ = kInvalid;
}

UdpConnection UdpConnection::Connect(const std::string& host, int port) {
  UdpConnection c;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return c;
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // Connecting a UDP socket only fixes the peer and exchanges no packets, so no time-out is
    // needed and success does not show that the peer is there.
    if (fd >= 0 && ::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  c.handle_ = fd;
  return c;
}

bool UdpConnection::Send(std::string_view datagram) {
  for (;;) {
    ssize_t n = ::send(static_cast<int>(handle_), datagram.data(), datagram.size(), MSG_NOSIGNAL);
    // A datagram goes out as a unit, so there is no remainder to send as in SendAll.
    if (n >= 0) return static_cast<size_t>(n) == datagram.size();
    if (errno != EINTR) return false;
  }
}

int64_t UdpConnection::Receive(void* buffer, size_t n, int timeoutMs) {
  if (handle_ == kInvalid) return -1;
  pollfd p{static_cast<int>(handle_), POLLIN, 0};
  int rc;
  do {
    // A negative time-out would make poll wait without end; here it becomes 0, a single check.
    rc = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
  } while (rc < 0 && errno == EINTR);
  if (rc != 1) return -1;
  for (;;) {
    // Readiness is no promise: the system may still discard the datagram after poll, and without
    // MSG_DONTWAIT recv could then block past the time-out.
    ssize_t got = ::recv(static_cast<int>(handle_), buffer, n, MSG_DONTWAIT);
    if (got >= 0 || errno != EINTR) return got;
  }
}

void UdpConnection::Close() {
  if (handle_ != kInvalid) ::close(static_cast<int>(handle_));
  handle_ = kInvalid;
}

bool IsIpAddress(const std::string& text) {
  // Sixteen bytes hold the larger, IPv6 form; the parsed address itself is not used.
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace zarn::platform
