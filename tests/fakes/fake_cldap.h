// A CLDAP responder on 127.0.0.1 (UDP, a free port) answering netlogon searches
// with a NETLOGON blob built from a field table and wrapped by liblber, in one
// mode per query: a good answer or one of the hostile ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::test {

struct NetlogonFields {
  uint16_t opcode = 23;
  uint32_t flags = 0x1FD;
  std::string guid = std::string("\x33\x22\x11\x00\x55\x44\x77\x66\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
  std::string forest = "corp.test", domain = "corp.test", hostName = "dc1.corp.test", netbiosDomain = "CORP",
              netbiosHostname = "DC1", user = "", serverSite = "Default-First-Site-Name", clientSite = "Lab";
  std::string ipv4 = std::string("\x7f\x00\x00\x01", 4);  // or "" for no address
  std::string nextClosestSite = "";
  uint32_t ntVersion = 5;
};

class FakeCldap {
 public:
  // Good: the answer. WrongId: the answer under another message id. OtherPort: the
  // answer from another socket. Cut: the datagram cut at cutAt bytes. PointerLoop,
  // ForwardPointer, LongLabel: the forest name so spoilt. Opcode19: another opcode.
  // NoNetlogon: an entry without the attribute. Silent: no answer.
  enum Mode { Good, WrongId, OtherPort, Cut, PointerLoop, ForwardPointer, LongLabel, Opcode19, NoNetlogon, Silent };

  // The n-th query gets modes[n]; later ones the last mode.
  FakeCldap(NetlogonFields fields, std::vector<Mode> modes, size_t cutAt = 0);
  ~FakeCldap();
  FakeCldap(const FakeCldap&) = delete;
  FakeCldap& operator=(const FakeCldap&) = delete;

  int port() const { return port_; }
  // The DnsDomain values asked so far, in order.
  std::vector<std::string> Domains();

  // The NETLOGON blob and the answer datagram of a mode for a message id.
  static std::string Blob(const NetlogonFields& fields, Mode mode);
  static std::string Datagram(const NetlogonFields& fields, Mode mode, int messageId);

 private:
  void Serve();

  NetlogonFields fields_;
  std::vector<Mode> modes_;
  size_t cutAt_;
  size_t served_ = 0;
  std::mutex lock_;
  std::vector<std::string> domains_;
  int fd_ = -1, other_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarn::test
