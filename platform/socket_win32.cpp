/*
 * The Winsock side of the TCP and UDP connections. The entry points that can come first, both
 * Connect functions and IsIpAddress, start Winsock before anything else; the other methods work on
 * a socket that Connect stored. TCP connects without blocking so that the wait can be bounded,
 * then returns to blocking mode for transfers. Socket errors in TCP transfers are handed to
 * SetErrnoFromWin32.
 */
#include "platform/socket.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cerrno>
#include <mutex>

#include "platform/wide_text.h"

namespace zarn::platform {

// Sockets are not counted against a descriptor limit there.
void RaiseOpenFileLimit() {}

namespace {
// Runs WSAStartup once per process; threads arriving meanwhile wait until it has finished. There
// is no matching cleanup call, so Winsock stays up until the process ends.
void EnsureWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  });
}

// The class keeps the socket as a signed integer so that its header needs no Winsock types; this
// converts it back for each call.
SOCKET S(intptr_t h) { return static_cast<SOCKET>(h); }
}  // namespace

TcpConnection TcpConnection::Connect(const std::string& host, int port, int connectTimeoutMs,
                                     int ioTimeoutMs) {
  EnsureWinsock();
  TcpConnection c;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return c;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* ai = res; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
    // The flag keeps child processes from inheriting the socket, which would hold the connection
    // open after Close.
    s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) continue;
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int rc = connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen));
    // WSAEWOULDBLOCK means the attempt is under way. The poll then waits at most connectTimeoutMs
    // for this address, and SO_ERROR confirms that the connection was made.
    if (rc != 0 && WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD p{s, POLLWRNORM, 0};
      int err = 0;
      int len = sizeof err;
      if (WSAPoll(&p, 1, connectTimeoutMs) == 1 &&
          getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) == 0 && err == 0)
        rc = 0;
    }
    if (rc != 0) {
      closesocket(s);
      s = INVALID_SOCKET;
    } else {
      // Only the socket that connected gets here. SendAll and Receive rely on blocking mode, as
      // they treat a would-block error as a failure.
      nonBlocking = 0;
      ioctlsocket(s, FIONBIO, &nonBlocking);
    }
  }
  freeaddrinfo(res);
  if (s == INVALID_SOCKET) return c;
  if (ioTimeoutMs > 0) {
    // Winsock takes these time-outs as a DWORD of milliseconds, not as a timeval. With 0 or less
    // they are not set, and transfers wait without limit.
    DWORD ms = static_cast<DWORD>(ioTimeoutMs);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
  }
  c.handle_ = static_cast<intptr_t>(s);
  return c;
}

bool TcpConnection::SendAll(std::string_view data) {
  while (!data.empty()) {
    // The length parameter is an int, so large data goes in pieces of at most 1 GiB: 3 GiB takes
    // at least three rounds.
    int chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<int>(data.size());
    int n = send(S(handle_), data.data(), chunk, 0);
    if (n == SOCKET_ERROR) return SetErrnoFromWin32(static_cast<unsigned long>(WSAGetLastError()));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int64_t TcpConnection::Receive(void* buffer, size_t n) {
  // Capping the request is allowed because the caller is promised up to n bytes, not exactly n.
  int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
  int got = recv(S(handle_), static_cast<char*>(buffer), chunk, 0);
  if (got == SOCKET_ERROR) {
    // The error code is fetched straight after the failed recv, before another call can replace
    // it.
    SetErrnoFromWin32(static_cast<unsigned long>(WSAGetLastError()));
    return -1;
  }
  return got;
}

void TcpConnection::Close() {
  if (handle_ != kInvalid) closesocket(S(handle_));
  // Marks the object closed, so the destructor does not close the same socket value again after it
  // may have been reused.
  handle_ = kInvalid;
}

UdpConnection UdpConnection::Connect(const std::string& host, int port) {
  EnsureWinsock();
  UdpConnection c;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return c;
  SOCKET s = INVALID_SOCKET;
  for (addrinfo* ai = res; ai && s == INVALID_SOCKET; ai = ai->ai_next) {
    s = WSASocketW(ai->ai_family, ai->ai_socktype, ai->ai_protocol, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    // For UDP this only sets the peer address, so it needs neither non-blocking mode nor a
    // time-out. An address that fails is closed and the next one tried.
    if (s != INVALID_SOCKET && connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      closesocket(s);
      s = INVALID_SOCKET;
    }
  }
  freeaddrinfo(res);
  if (s != INVALID_SOCKET) c.handle_ = static_cast<intptr_t>(s);
  return c;
}

bool UdpConnection::Send(std::string_view datagram) {
  int n = send(S(handle_), datagram.data(), static_cast<int>(datagram.size()), 0);
  // Tests the sign first, since SOCKET_ERROR is -1 and would turn into a huge value when cast to
  // size_t.
  return n >= 0 && static_cast<size_t>(n) == datagram.size();
}

int64_t UdpConnection::Receive(void* buffer, size_t n, int timeoutMs) {
  if (handle_ == kInvalid) return -1;
  WSAPOLLFD p{S(handle_), POLLRDNORM, 0};
  // A negative time-out is turned into 0, because WSAPoll would otherwise wait indefinitely. A
  // time-out and a poll error both give -1.
  if (WSAPoll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs) != 1) return -1;
  // Winsock reports an oversized datagram as an error although the buffer has been filled: 1500
  // bytes received into a buffer of 512 end up as a result of 512.
  int got = recv(S(handle_), static_cast<char*>(buffer), static_cast<int>(n), 0);
  // A datagram longer than the buffer arrives cut, as on POSIX.
  if (got < 0 && WSAGetLastError() == WSAEMSGSIZE) return static_cast<int64_t>(n);
  return got;
}

void UdpConnection::Close() {
  if (handle_ != kInvalid) closesocket(S(handle_));
  handle_ = kInvalid;
}

bool IsIpAddress(const std::string& text) {
  // This check may run before any connection has been made, so it cannot count on Connect having
  // started Winsock.
  EnsureWinsock();
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace zarn::platform
