// Outgoing TCP connections for the few places that open their own socket (a
// port probe, a TLS handshake to read a server's chain through a proxy tunnel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::platform {

class TcpConnection {
 public:
  TcpConnection() = default;
  ~TcpConnection();
  TcpConnection(TcpConnection&& other) noexcept;
  TcpConnection& operator=(TcpConnection&& other) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Tries each address of host in turn, waiting at most connectTimeoutMs for each;
  // sends and receives then give up after ioTimeoutMs (0: no limit).
  static TcpConnection Connect(const std::string& host, int port, int connectTimeoutMs,
                               int ioTimeoutMs = 0);

  bool IsOpen() const { return handle_ != kInvalid; }
  explicit operator bool() const { return IsOpen(); }
  bool SendAll(std::string_view data);
  // Up to n bytes; 0 when the peer closed, -1 on failure or time-out.
  int64_t Receive(void* buffer, size_t n);
  void Close();
  // The socket, for a TLS library that takes one.
  intptr_t NativeHandle() const { return handle_; }

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
};

// A UDP socket connected to one peer: the system drops datagrams from any other
// address or port.
class UdpConnection {
 public:
  UdpConnection() = default;
  ~UdpConnection();
  UdpConnection(UdpConnection&& other) noexcept;
  UdpConnection& operator=(UdpConnection&& other) noexcept;
  UdpConnection(const UdpConnection&) = delete;
  UdpConnection& operator=(const UdpConnection&) = delete;

  // The first address of host (a name or a literal); closed when none connects.
  static UdpConnection Connect(const std::string& host, int port);

  bool IsOpen() const { return handle_ != kInvalid; }
  explicit operator bool() const { return IsOpen(); }
  bool Send(std::string_view datagram);
  // One datagram of at most n bytes (longer ones are cut), waiting at most
  // timeoutMs; -1 on failure or time-out.
  int64_t Receive(void* buffer, size_t n, int timeoutMs);
  void Close();

 private:
  static constexpr intptr_t kInvalid = -1;
  intptr_t handle_ = kInvalid;
};

// True when text is an IPv4 or IPv6 address literal (no brackets, no port).
bool IsIpAddress(const std::string& text);

}  // namespace zarn::platform
