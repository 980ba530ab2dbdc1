/*
 * Answers LDAP searches over UDP on loopback with netlogon replies, sound or damaged in a chosen
 * way. The constructor binds two sockets and starts a thread running Serve, which takes one
 * request at a time, notes the domain asked for and picks a mode. Datagram wraps the bytes from
 * Blob in LDAP messages, and each of the two applies the damage that belongs to its layer; Serve
 * itself handles silence, truncation and the wrong source port. The domain list and the request
 * counter are shared under lock_.
 */
#include "tests/fakes/fake_cldap.h"

#include <arpa/inet.h>
#include <lber.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zarn::test {

namespace {

void Le16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 0xff);
  s += static_cast<char>((v >> 8) & 0xff);
}
// Low half first: 0x12345678 becomes 78 56 34 12.
void Le32(std::string& s, uint32_t v) {
  Le16(s, v & 0xffff);
  Le16(s, v >> 16);
}

// Writes a name, pointing back to an earlier copy of the same name when there is one.
void PutName(std::string& blob, std::vector<std::pair<std::string, size_t>>& seen, const std::string& name) {
  // An empty name still takes one zero byte, so the fields after it keep their place.
  if (name.empty()) {
    blob += '\0';
    return;
  }
  for (const auto& [n, at] : seen)
    if (n == name) {
      // Two top bits set mark a pointer; the other 14 hold the offset from the start of the blob,
      // so offset 24 gives C0 18.
      blob += static_cast<char>(0xC0 | (at >> 8));
      blob += static_cast<char>(at & 0xff);
      return;
    }
  seen.emplace_back(name, blob.size());
  size_t start = 0;
  // "a.bc" gives 1 'a' 2 'b' 'c' 0: start goes 0, 2, then 5, which is past the size of 4 and ends
  // the loop.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    blob += static_cast<char>(dot - start);
    blob += name.substr(start, dot - start);
    start = dot + 1;
  }
  blob += '\0';
}

std::string Flatten(BerElement* ber) {
  berval* bv = nullptr;
  ber_flatten(ber, &bv);
  // Copied by length, since BER data may hold zero bytes.
  std::string out(bv->bv_val, bv->bv_len);
  ber_bvfree(bv);
  ber_free(ber, 1);
  return out;
}

}  // namespace

std::string FakeCldap::Blob(const NetlogonFields& f, Mode mode) {
  std::string blob;
  Le16(blob, mode == Opcode19 ? 19 : f.opcode);
  Le16(blob, 0);
  Le32(blob, f.flags);
  blob += f.guid;
  std::vector<std::pair<std::string, size_t>> seen;
  const size_t forestAt = blob.size();
  if (mode == PointerLoop) {
    // The pointer names its own offset, so a reader that follows it blindly never ends.
    blob += static_cast<char>(0xC0 | (forestAt >> 8));
    blob += static_cast<char>(forestAt & 0xff);
  } else if (mode == ForwardPointer) {
    blob += static_cast<char>(0xC0);
    blob += static_cast<char>(forestAt + 8);
  } else if (mode == LongLabel) {
    // A label holds at most 63 bytes; 64 sets the bit pattern 01, which is neither a label length
    // nor a pointer.
    blob += static_cast<char>(63 + 1);
    blob += std::string(64, 'a');
    blob += '\0';
  } else {
    PutName(blob, seen, f.forest);
  }
  // A name equal to an earlier one becomes a pointer. A damaged forest name is not in seen, so
  // none of these points at it.
  for (const std::string* name : {&f.domain, &f.hostName, &f.netbiosDomain, &f.netbiosHostname, &f.user,
                                  &f.serverSite, &f.clientSite})
    PutName(blob, seen, *name);
  // The size byte 16 counts what follows: family and port 4, address 4, padding 8. Without a
  // 4-byte address the whole block is left out.
  if (f.ipv4.size() == 4) {
    blob += static_cast<char>(16);
    blob += std::string("\x02\x00\x01\x85", 4);  // AF_INET, port 389
    blob += f.ipv4;
    blob += std::string(8, '\0');
  }
  if (!f.nextClosestSite.empty()) PutName(blob, seen, f.nextClosestSite);
  Le32(blob, f.ntVersion);
  Le16(blob, 0xffff);
  Le16(blob, 0xffff);
  return blob;
}

std::string FakeCldap::Datagram(const NetlogonFields& f, Mode mode, int messageId) {
  const int id = mode == WrongId ? messageId + 1 : messageId;
  std::string blob = Blob(f, mode);
  berval value{static_cast<ber_len_t>(blob.size()), blob.data()};
  BerElement* entry = ber_alloc_t(LBER_USE_DER);
  if (mode == NoNetlogon)
    ber_printf(entry, "{it{s{{s[s]}}}}", id, 0x64, "", "dnsHostName", f.hostName.c_str());
  else
    ber_printf(entry, "{it{s{{s[O]}}}}", id, 0x64, "", "netlogon", &value);
  BerElement* done = ber_alloc_t(LBER_USE_DER);
  ber_printf(done, "{it{ess}}", id, 0x65, 0, "", "");
  // The entry and the closing result travel in one datagram, both under the same message id.
  std::string out = Flatten(entry) + Flatten(done);
  return out;
}

FakeCldap::FakeCldap(NetlogonFields fields, std::vector<Mode> modes, size_t cutAt)
    : fields_(std::move(fields)), modes_(std::move(modes)), cutAt_(cutAt) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd_ = socket(AF_INET, SOCK_DGRAM, 0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the system choose, so the port is known only now.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  sockaddr_in b{};
  b.sin_family = AF_INET;
  b.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  other_ = socket(AF_INET, SOCK_DGRAM, 0);
  bind(other_, reinterpret_cast<sockaddr*>(&b), sizeof b);
  thread_ = std::thread([this] { Serve(); });
}

FakeCldap::~FakeCldap() {
  stop_ = true;
  // Joined before the sockets close, because Serve still uses them; the 20 ms poll keeps the wait
  // short.
  thread_.join();
  close(fd_);
  close(other_);
}

std::vector<std::string> FakeCldap::Domains() {
  std::lock_guard guard(lock_);
  return domains_;
}

void FakeCldap::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t r = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (r <= 0) continue;
    berval in{static_cast<ber_len_t>(r), buf};
    BerElement* ber = ber_init(&in);
    ber_int_t id = 0;
    ber_tag_t tag = ber ? ber_scanf(ber, "{i", &id) : LBER_ERROR;
    if (ber) ber_free(ber, 1);
    if (tag == LBER_ERROR) continue;
    std::string request(buf, static_cast<size_t>(r)), domain;
    // After the 9 letters come a tag byte (at + 9), a length byte (at + 10) and the value (at +
    // 11). Without the name, an empty domain is recorded.
    if (size_t at = request.find("DnsDomain"); at != std::string::npos && at + 11 <= request.size()) {
      const size_t n = static_cast<unsigned char>(request[at + 10]);
      domain = request.substr(at + 11, n);
    }
    Mode mode;
    {
      std::lock_guard guard(lock_);
      domains_.push_back(domain);
      // The last mode repeats: {Silent, Good} ignores the first request and answers all later
      // ones. Silent requests count too, as the counter moves before the reply is decided.
      mode = modes_.empty() ? Good : modes_[std::min(served_, modes_.size() - 1)];
      ++served_;
    }
    if (mode == Silent) continue;
    std::string reply = Datagram(fields_, mode, id);
    if (mode == Cut && cutAt_ < reply.size()) reply.resize(cutAt_);
    const int via = mode == OtherPort ? other_ : fd_;
    sendto(via, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

}  // namespace zarn::test
