/*
 * Checks which texts count as IP addresses, and one TCP exchange over loopback with raw POSIX
 * sockets as the server. Client and server share one thread: the kernel completes the handshake
 * from the listen backlog, so Connect can return before accept is called.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarn::platform {
namespace {

TEST(Socket, IsIpAddress) {
  struct Case { const char* text; bool ip; } cases[] = {
      {"10.0.0.1", true}, {"::1", true}, {"fe80::1", true}, {"host.example", false},
      {"10.0.0", false}, {"[::1]", false}, {"10.0.0.1:80", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIpAddress(c.text), c.ip) << c.text;
}

TEST(Socket, ConnectsSendsAndReceives) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back for the client.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  TcpConnection c = TcpConnection::Connect("127.0.0.1", port, 2000, 2000);
  ASSERT_TRUE(c);
  int peer = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_TRUE(c.SendAll("ping"));
  char buf[8];
  ASSERT_EQ(::recv(peer, buf, 4, MSG_WAITALL), 4);
  ASSERT_EQ(::send(peer, "pong", 4, 0), 4);
  ::close(peer);
  // The peer is already closed, so the loop meets the end of the stream after the four bytes
  // instead of waiting for more.
  std::string got;
  for (int64_t n; (n = c.Receive(buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, "pong");
  ::close(listener);
  // The listener is gone: nothing answers on its port now.
  EXPECT_FALSE(TcpConnection::Connect("127.0.0.1", port, 2000));
}

}  // namespace
}  // namespace zarn::platform
