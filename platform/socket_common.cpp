// What both systems share of the TCP and UDP connections: ownership of the handle.
#include "platform/socket.h"

namespace zarn::platform {

TcpConnection::~TcpConnection() { Close(); }

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kInvalid;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

UdpConnection::~UdpConnection() { Close(); }

UdpConnection::UdpConnection(UdpConnection&& other) noexcept : handle_(other.handle_) {
  other.handle_ = kInvalid;
}

UdpConnection& UdpConnection::operator=(UdpConnection&& other) noexcept {
  if (this != &other) {
    Close();
    handle_ = other.handle_;
    other.handle_ = kInvalid;
  }
  return *this;
}

}  // namespace zarn::platform
