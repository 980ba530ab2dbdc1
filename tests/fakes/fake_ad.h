// A small LDAP server on 127.0.0.1 (TCP, a free port) playing an Active Directory
// controller for the rows slapd cannot play: ranged attribute values, the SD
// flags control, the in-chain matching rule, AD's unicodePwd answers, and
// hostile ones (a repeated range or paging cookie, a cut connection, a wrong
// message id, a stall). Messages are read and written with liblber, not the
// code under test; each decoded request is logged as one line of text.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::test {

class FakeAd {
 public:
  // Good: ranges 0-1499, 1500-2999, 3000-* of 3,500 member values, pages end.
  // RepeatRange: every member answer is "member;range=0-1499". RepeatCookie:
  // every paged search answers one entry and the same cookie. CutConnection:
  // a search of a subtree gets one entry, then the connection is closed.
  // WrongId: searches are answered under the next message id. Stall: searches
  // are never answered.
  enum Mode { Good, RepeatRange, RepeatCookie, CutConnection, WrongId, Stall };

  explicit FakeAd(Mode mode = Good);
  ~FakeAd();
  FakeAd(const FakeAd&) = delete;
  FakeAd& operator=(const FakeAd&) = delete;

  int port() const { return port_; }
  // "SEARCH base=<b> scope=<n> filter=<f> attrs=<a,b> controls=<oid[:hex]>,...",
  // "BIND <dn>", ... in arrival order.
  std::vector<std::string> Requests();

  // The big group's DN and its member count.
  static constexpr const char* kBigGroup = "CN=big,OU=Groups,DC=corp,DC=test";
  static constexpr int kMembers = 3500;
  // A password change (unicodePwd: delete of the old, add of the new) succeeds
  // only from this password, to one of at least eight characters; else AD's
  // constraint violation with its reason codes.
  static constexpr const char* kPassword = "Old-pass1";

 private:
  struct TConn {
    int fd;
    std::string in;
  };
  void Serve();
  // False when the connection is to be closed.
  bool Handle(int fd, const std::string& message);

  Mode mode_;
  int fd_ = -1, port_ = 0;
  std::mutex lock_;
  std::vector<std::string> log_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarn::test
