// A TCP listener on 127.0.0.1 whose connections the kernel completes in its
// backlog; Accepted() takes and counts them. No thread: nothing races the count.
#pragma once


namespace zarn::test {

class FakeTcpListener {
 public:
  // port 0: a free port. ok() is false when the port could not be bound.
  explicit FakeTcpListener(int port = 0);
  ~FakeTcpListener();
  FakeTcpListener(const FakeTcpListener&) = delete;
  FakeTcpListener& operator=(const FakeTcpListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  // Connections made so far (each is closed once counted).
  int Accepted();

 private:
  int fd_ = -1, port_ = 0;
  int accepted_ = 0;
};

// A port of 127.0.0.1 that nothing listens on (bound, then released).
int UnusedTcpPort();

}  // namespace zarn::test
