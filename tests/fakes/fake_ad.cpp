/*
 * Runs a small LDAP server inside the test process that imitates Active Directory on a loopback
 * port. The constructor opens the listener and starts one thread; there Serve collects bytes per
 * connection, cuts them into whole BER messages and passes each to Handle, which logs the request
 * and answers from a fixed directory. The mode chosen at construction bends the search answers,
 * for instance by stalling or repeating a cookie, so that client error paths can be tested. The
 * log is shared with the test's thread and guarded by a mutex, while the connections belong to the
 * server thread alone.
 */
#include "tests/fakes/fake_ad.h"

#include <arpa/inet.h>
#include <lber.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>

namespace zarn::test {

namespace {

// Folds ASCII letters only and ignores the locale; other bytes, including UTF-8 sequences, pass
// through unchanged.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  // Unsigned on purpose: a signed 0xff would be widened to ffffffff before printing.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// RFC 4515 form of a value, as the log shows it.
std::string Escaped(const std::string& v) {
  std::string out;
  char b[4];
  for (unsigned char c : v) {
    // These characters have a meaning in filter text, so a literal "a*b" is logged as "a\2ab" and
    // cannot be taken for a substring filter.
    if (c == '*' || c == '(' || c == ')' || c == '\\' || c == 0) {
      std::snprintf(b, sizeof b, "\\%02x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

struct TAttr {
  std::string name;
  std::vector<std::string> values;
};
struct TEntry {
  std::string dn;
  std::vector<TAttr> attrs;
  // Attribute names compare without regard to case. The pointer leads into attrs and is good only
  // while that vector is unchanged; an absent attribute gives nullptr.
  const TAttr* Find(const std::string& n) const {
    for (const auto& a : attrs)
      if (Lower(a.name) == Lower(n)) return &a;
    return nullptr;
  }
};

std::string Sid(uint32_t rid) {
  // S-1-5-21-1-2-3-rid
  std::string s = {1, 5, 0, 0, 0, 0, 0, 5};
  // Sub-authorities are stored as 32-bit little-endian numbers: 1104 is 0x450 and becomes the
  // bytes 50 04 00 00. With the 8 leading bytes the value is 28 bytes long and contains NULs.
  for (uint32_t sub : {21u, 1u, 2u, 3u, rid})
    for (int i = 0; i < 4; ++i) s += static_cast<char>((sub >> (8 * i)) & 0xff);
  return s;
}

// The canned tree, built anew for each search. The entry with the empty DN is the root DSE, which
// clients read first to find the naming contexts. Alice's memberOf and the member value of admins
// mirror each other and must be changed together. The big group has no member values here because
// Handle generates them by range.
std::vector<TEntry> Directory() {
  const std::string base = "DC=corp,DC=test", alice = "CN=alice,CN=Users," + base;
  return {
      {"",
       {{"defaultNamingContext", {base}},
        {"rootDomainNamingContext", {base}},
        {"configurationNamingContext", {"CN=Configuration," + base}},
        {"supportedSASLMechanisms", {"GSSAPI", "GSS-SPNEGO", "EXTERNAL", "DIGEST-MD5"}}}},
      {base,
       {{"objectClass", {"top", "domain", "domainDNS"}},
        {"wellKnownObjects",
         {"B:32:AA312825768811D1ADED00C04FD8D5CD:CN=Computers," + base,
          "B:32:A9D1CA15768811D1ADED00C04FD8D5CD:CN=Users," + base}},
        {"otherWellKnownObjects", {"B:32:1EB93889E40C45DF9F0C64D23BBB6237:CN=Managed Service Accounts," + base}}}},
      {"CN=CORP,CN=Partitions,CN=Configuration," + base,
       {{"objectClass", {"top", "crossRef"}}, {"nCName", {base}}, {"nETBIOSName", {"CORP"}}}},
      {alice,
       {{"objectClass", {"top", "person", "user"}},
        {"cn", {"alice"}},
        {"sAMAccountName", {"alice"}},
        {"userPrincipalName", {"alice@corp.test"}},
        {"sAMAccountType", {"805306368"}},
        {"userAccountControl", {"66048"}},
        {"primaryGroupID", {"513"}},
        {"objectSid", {Sid(1104)}},
        {"whenCreated", {"20240131120000.0Z"}},
        {"pwdLastSet", {"133500000000000000"}},
        {"isCriticalSystemObject", {"FALSE"}},
        {"memberOf", {"CN=admins,OU=Groups," + base}}}},
      {"CN=admins,OU=Groups," + base,
       {{"objectClass", {"top", "group"}},
        {"cn", {"admins"}},
        {"sAMAccountName", {"admins"}},
        {"groupType", {"-2147483646"}},
        {"objectSid", {Sid(1200)}},
        {"member", {alice}}}},
      {FakeAd::kBigGroup,
       {{"objectClass", {"top", "group"}}, {"cn", {"big"}}, {"sAMAccountName", {"big"}}, {"member", {}}}},
  };
}

// Index 7 gives CN=user0007. These DNs exist only as member values; the directory has no entries
// for them.
std::string MemberDn(int i) {
  char b[64];
  std::snprintf(b, sizeof b, "CN=user%04d,OU=Many,DC=corp,DC=test", i);
  return b;
}

// Scope follows LDAP: 0 is the base entry, 1 its direct children, 2 the subtree. DNs are compared
// as lower-cased text, so spacing must match the directory's own.
bool Under(const std::string& dn, const std::string& base, int scope) {
  const std::string d = Lower(dn), b = Lower(base);
  if (scope == 0) return d == b;
  // An empty base covers the named entries in a subtree search, but the root DSE answers only to
  // scope 0.
  if (b.empty()) return scope == 2 && !d.empty();
  // The comma test keeps a match on whole name parts: "CN=a,XDC=corp,DC=test" ends with
  // "DC=corp,DC=test" but is not below it.
  if (d.size() <= b.size() + 1 || d.compare(d.size() - b.size(), b.size(), b) != 0 || d[d.size() - b.size() - 1] != ',')
    return false;
  if (scope == 2) return true;
  const std::string head = d.substr(0, d.size() - b.size() - 1);
  // A direct child has no unescaped comma before the base. "cn=alice" passes below CN=Users, while
  // "cn=alice,cn=users" is too deep for the domain. A backslash skips the next character, so
  // "cn=a\,b" is still one part.
  for (size_t i = 0; i < head.size(); ++i)
    if (head[i] == '\\') ++i;
    else if (head[i] == ',') return false;
  return true;
}

// A decoded filter.
struct TFilter {
  char kind = '=';  // & | ! = ~ (present) * (substring) : (extensible)
  std::string attr, value, rule;
  std::vector<TFilter> children;

  // Rebuilds the filter string for the log, so tests can compare what the client sent as text.
  std::string Text() const {
    switch (kind) {
      case '&': case '|': case '!': {
        std::string s = std::string("(") + kind;
        for (const auto& c : children) s += c.Text();
        return s + ")";
      }
      case '~': return "(" + attr + "=*)";
      // Not escaped here: ReadFilter has already escaped the pieces, and a second pass would also
      // escape the stars between them.
      case '*': return "(" + attr + "=" + value + ")";
      case ':': return "(" + attr + (rule.empty() ? "" : ":" + rule) + ":=" + Escaped(value) + ")";
      default: return "(" + attr + "=" + Escaped(value) + ")";
    }
  }

  // Empty lists follow from the loops: an empty AND matches, an empty OR does not, and a NOT
  // without a child does not.
  bool Match(const TEntry& e) const {
    switch (kind) {
      case '&':
        for (const auto& c : children)
          if (!c.Match(e)) return false;
        return true;
      case '|':
        for (const auto& c : children)
          if (c.Match(e)) return true;
        return false;
      case '!': return !children.empty() && !children[0].Match(e);
      // Presence of objectClass is true for each entry, including the root DSE, which lists no
      // such attribute above.
      case '~': return Lower(attr) == "objectclass" || e.Find(attr);
      case '*': return false;
      case ':': {
        const TAttr* a = e.Find(attr);
        if (!a) return false;
        for (const auto& v : a->values) {
          if (rule == "1.2.840.113556.1.4.803" || rule == "1.2.840.113556.1.4.804") {
            const long long have = std::atoll(v.c_str()), want = std::atoll(value.c_str());
            // Active Directory's bit rules, told apart by the last digit: 803 needs all wanted
            // bits, 804 any of them. With userAccountControl 66048 (65536 + 512) and 514 wanted,
            // the common part is 512, so 804 matches and 803 does not.
            if (rule.back() == '3' ? (have & want) == want : (have & want) != 0) return true;
          } else if (Lower(v) == Lower(value)) {
            return true;
          }
        }
        return false;
      }
      default: {
        const TAttr* a = e.Find(attr);
        if (!a) return false;
        for (const auto& v : a->values)
          if (Lower(v) == Lower(value)) return true;
        return false;
      }
    }
  }
};

// Copies the bytes, because a berval read with "m" points into the message buffer. A null value
// becomes an empty string.
std::string Str(const berval& bv) { return bv.bv_val ? std::string(bv.bv_val, bv.bv_len) : ""; }

// Decodes one filter by its context tag and calls itself for the parts of AND, OR and NOT. An
// unknown tag or a malformed element gives false, upon which Handle drops the connection.
bool ReadFilter(BerElement* ber, TFilter& f) {
  ber_len_t len = 0;
  const ber_tag_t tag = ber_peek_tag(ber, &len);
  berval a{}, v{};
  switch (tag) {
    case 0xa0: case 0xa1: case 0xa2: {
      f.kind = tag == 0xa0 ? '&' : tag == 0xa1 ? '|' : '!';
      char* last = nullptr;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last)) {
        f.children.emplace_back();
        if (!ReadFilter(ber, f.children.back())) return false;
      }
      return true;
    }
    // These comparisons share one layout, attribute then value, and leave kind at its default.
    case 0xa3: case 0xa5: case 0xa6: case 0xa8:
      if (ber_scanf(ber, "{mm}", &a, &v) == LBER_ERROR) return false;
      f.attr = Str(a);
      f.value = Str(v);
      return true;
    case 0x87:
      if (ber_scanf(ber, "m", &a) == LBER_ERROR) return false;
      f.kind = '~';
      f.attr = Str(a);
      return true;
    case 0xa4: {
      f.kind = '*';
      if (ber_scanf(ber, "{m", &a) == LBER_ERROR) return false;
      f.attr = Str(a);
      char* last = nullptr;
      std::string text;
      ber_tag_t lastTag = 0;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last)) {
        if (ber_scanf(ber, "m", &v) == LBER_ERROR) return false;
        // A star goes before each piece except an initial one (0x80). For al*i*e the text grows
        // from "al" to "al*i" to "al*i*e".
        text += (t == 0x80 ? "" : "*") + Escaped(Str(v));
        lastTag = t;
      }
      // A final piece (0x82) ends the text; otherwise something may follow, so "al" alone becomes
      // "al*".
      f.value = lastTag == 0x82 ? text : text + "*";
      return true;
    }
    case 0xa9: {
      f.kind = ':';
      char* last = nullptr;
      for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last)) {
        // The dnAttributes flag is a boolean and not a string. It is read only to step past it,
        // since the "m" below expects text.
        if (t == 0x84) {
          ber_int_t b = 0;
          if (ber_scanf(ber, "b", &b) == LBER_ERROR) return false;
          continue;
        }
        if (ber_scanf(ber, "m", &v) == LBER_ERROR) return false;
        if (t == 0x81) f.rule = Str(v);
        else if (t == 0x82) f.attr = Str(v);
        else if (t == 0x83) f.value = Str(v);
      }
      return true;
    }
    default:
      return false;
  }
}

// Owns one BER encoder for the length of a scope. Copying it would free the same element twice, so
// it is used only as a local.
class TOut {
 public:
  TOut() : ber_(ber_alloc_t(LBER_USE_DER)) {}
  ~TOut() { ber_free(ber_, 1); }
  BerElement* get() { return ber_; }
  // Returns a copy that outlives the encoder. Each "{" printed so far must have been closed, or
  // there is nothing complete to flatten.
  std::string Flat() {
    berval* bv = nullptr;
    ber_flatten(ber_, &bv);
    std::string s(bv->bv_val, bv->bv_len);
    ber_bvfree(bv);
    return s;
  }

 private:
  BerElement* ber_;
};

void SendAll(int fd, const std::string& data) {
  for (size_t at = 0; at < data.size();) {
    // send may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a vanished client
    // into an error return instead of a SIGPIPE that would end the test process; Serve then
    // notices the loss when it next reads.
    const ssize_t n = send(fd, data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

std::string Entry(int id, const std::string& dn, const std::vector<TAttr>& attrs) {
  TOut o;
  ber_printf(o.get(), "{it{s{", id, 0x64, dn.c_str());
  for (const auto& a : attrs) {
    ber_printf(o.get(), "{s[", a.name.c_str());
    // "o" takes an explicit length, so binary values such as objectSid keep their NUL bytes. An
    // attribute without values still gets an empty set.
    for (const auto& v : a.values) ber_printf(o.get(), "o", v.data(), static_cast<ber_len_t>(v.size()));
    ber_printf(o.get(), "]}");
  }
  ber_printf(o.get(), "}}}");
  return o.Flat();
}

// Builds the closing result that the response types share; tag selects which one. With paged set
// it adds the paged-results control, where an empty cookie tells the client that this was the last
// page.
std::string Done(int id, int tag, int code, const std::string& cookie = "", bool paged = false,
                 const std::string& message = "") {
  TOut o;
  ber_printf(o.get(), "{it{ess}", id, tag, code, "", message.c_str());
  if (paged) {
    // The control's value is itself BER wrapped in an octet string, so it needs an encoder of its
    // own.
    TOut value;
    ber_printf(value.get(), "{io}", 0, cookie.data(), static_cast<ber_len_t>(cookie.size()));
    const std::string v = value.Flat();
    ber_printf(o.get(), "t{{so}}", 0xa0, "1.2.840.113556.1.4.319", v.data(), static_cast<ber_len_t>(v.size()));
  }
  ber_printf(o.get(), "}");
  return o.Flat();
}

// A quoted UTF-16LE password as text (ASCII passwords only).
std::string Unquoted(const berval& v) {
  std::string out;
  // Keeps the low byte of each 16-bit unit. Text without surrounding quotes gives an empty string,
  // which the caller then treats as a wrong or too short password.
  for (ber_len_t i = 0; i + 1 < v.bv_len; i += 2) out += v.bv_val[i];
  return out.size() >= 2 && out.front() == '"' && out.back() == '"' ? out.substr(1, out.size() - 2) : "";
}

struct TPasswordAnswer {
  int code = -1;  // -1: the modify changes no unicodePwd
  std::string message;
};

// AD's answer to a password change by its user: delete of the old, add of the new.
TPasswordAnswer PasswordChange(BerElement* ber) {
  berval dn{};
  if (ber_scanf(ber, "{m", &dn) == LBER_ERROR) return {};
  std::string oldPassword, newPassword;
  bool password = false;
  ber_len_t len = 0;
  char* last = nullptr;
  for (ber_tag_t t = ber_first_element(ber, &len, &last); t != LBER_DEFAULT; t = ber_next_element(ber, &len, last)) {
    ber_int_t op = 0;
    berval type{};
    BerVarray values = nullptr;
    if (ber_scanf(ber, "{e{mW}}", &op, &type, &values) == LBER_ERROR) return {};
    if (Lower(Str(type)) == "unicodepwd") {
      password = true;
      // Operation 1 is delete and carries the old password; other operations supply the new one. A
      // plain replace therefore leaves the old password empty and is answered with 19.
      if (values && values[0].bv_val) (op == 1 ? oldPassword : newPassword) = Unquoted(values[0]);
    }
    // The "W" format allocates the array, unlike "m", so it has to be released in each round.
    ber_bvarray_free(values);
  }
  if (!password) return {};
  if (oldPassword != FakeAd::kPassword)
    return {19, "00000056: AtrErr: DSID-03190F80, #1: 0: 00000056: DSID-03190F80, problem 1005 "
                "(CONSTRAINT_ATT_TYPE), data 0, Att 9005a (unicodePwd)"};
  if (newPassword.size() < 8) return {53, "0000052D: SvcErr: DSID-031A12D2, problem 5003 (WILL_NOT_PERFORM), data 0"};
  return {0, ""};
}

// Total length of the BER element at the front of Buf, or 0 while incomplete.
size_t FrameLength(const std::string& buf) {
  if (buf.size() < 2) return 0;
  const unsigned char l = static_cast<unsigned char>(buf[1]);
  size_t header = 2, len = l;
  if (l & 0x80) {
    const size_t n = l & 0x7f;
    if (n == 0 || n > 4) return static_cast<size_t>(-1);
    if (buf.size() < 2 + n) return 0;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(buf[2 + i]);
    header += n;
  }
  return buf.size() >= header + len ? header + len : 0;
}

}  // namespace

FakeAd::FakeAd(Mode mode) : mode_(mode) {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  // The port is left at 0, so the system picks a free one and getsockname reads it back. Tests can
  // then run side by side without agreeing on a port.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
      getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
    throw std::runtime_error("fake AD: no listener");
  port_ = ntohs(a.sin_port);
  // Started last, when the socket is already listening, so a client may connect as soon as the
  // constructor returns.
  thread_ = std::thread([this] { Serve(); });
}

FakeAd::~FakeAd() {
  stop_ = true;
  // The join comes before the close because the thread still polls this descriptor. Serve sees the
  // flag after at most one 20 ms wait plus the work in hand.
  thread_.join();
  close(fd_);
}

// Hands out a copy, since the server thread may append while the test reads.
std::vector<std::string> FakeAd::Requests() {
  std::lock_guard<std::mutex> g(lock_);
  return log_;
}

void FakeAd::Serve() {
  std::vector<TConn> conns;
  while (!stop_) {
    // Slot 0 is the listener and slot i belongs to conns[i - 1]. A connection accepted below lands
    // at the end without a slot, so the pairing holds and it is served from the next round on.
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    for (const auto& c : conns) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) conns.push_back({c, ""});
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      TConn& c = conns[i - 1];
      char buf[65536];
      const ssize_t r = recv(c.fd, buf, sizeof buf, 0);
      bool keep = r > 0;
      if (keep) c.in.append(buf, static_cast<size_t>(r));
      // One read may bring several messages or only part of one. Whole messages are handled in
      // order, and an unfinished tail waits in c.in for more bytes.
      while (keep) {
        const size_t len = FrameLength(c.in);
        if (len == static_cast<size_t>(-1)) keep = false;
        if (!keep || len == 0) break;
        keep = Handle(c.fd, c.in.substr(0, len));
        c.in.erase(0, len);
      }
      if (!keep) {
        close(c.fd);
        // Only marked here; erasing inside the loop would shift the later connections away from
        // their poll slots.
        c.fd = -1;
      }
    }
    std::erase_if(conns, [](const TConn& c) { return c.fd < 0; });
  }
  for (const auto& c : conns) close(c.fd);
}

// Answers one complete message. False tells Serve to close the connection, as after an unbind or
// an undecodable request; true keeps it open, even if nothing was sent.
bool FakeAd::Handle(int fd, const std::string& message) {
  berval in{static_cast<ber_len_t>(message.size()), const_cast<char*>(message.data())};
  // ber_init works on its own copy of the bytes, so the const_cast above changes nothing in the
  // message.
  std::unique_ptr<BerElement, void (*)(BerElement*)> ber(ber_init(&in), [](BerElement* b) { ber_free(b, 1); });
  if (!ber) return false;
  ber_int_t id = 0;
  ber_len_t len = 0;
  if (ber_scanf(ber.get(), "{i", &id) == LBER_ERROR) return false;
  const ber_tag_t op = ber_peek_tag(ber.get(), &len);
  auto log = [&](const std::string& line) {
    std::lock_guard<std::mutex> g(lock_);
    log_.push_back(line);
  };
  if (op == 0x42) {
    log("UNBIND");
    return false;
  }
  if (op == 0x60) {
    ber_int_t version = 0;
    berval name{};
    ber_scanf(ber.get(), "{im", &version, &name);
    log("BIND " + Str(name));
    // Success whatever the name or credentials, since only the version and name are read.
    SendAll(fd, Done(id, 0x61, 0));
    return true;
  }
  if (op == 0x66) {
    const TPasswordAnswer answer = PasswordChange(ber.get());
    // A modify that leaves unicodePwd alone falls through to the general refusal. The partly
    // consumed element does no harm there, because only the id and the operation tag are still
    // used.
    if (answer.code >= 0) {
      log("MODIFY unicodePwd " + std::to_string(answer.code));
      SendAll(fd, Done(id, 0x67, answer.code, "", false, answer.message));
      return true;
    }
  }
  if (op != 0x63) {
    log("OP " + std::to_string(op));
    // Modify, add, delete and extended requests are refused.
    const int answer = op == 0x66 ? 0x67 : op == 0x68 ? 0x69 : op == 0x4a ? 0x6b : op == 0x77 ? 0x78 : 0;
    if (answer) SendAll(fd, Done(id, answer, 53));
    return true;
  }
  berval base{};
  ber_int_t scope = 0, deref = 0, sizeLimit = 0, timeLimit = 0, typesOnly = 0;
  if (ber_scanf(ber.get(), "{miiiib", &base, &scope, &deref, &sizeLimit, &timeLimit, &typesOnly) == LBER_ERROR)
    return false;
  TFilter filter;
  if (!ReadFilter(ber.get(), filter)) return false;
  char** attrList = nullptr;
  if (ber_scanf(ber.get(), "v}", &attrList) == LBER_ERROR) return false;
  std::vector<std::string> attrs;
  for (char** a = attrList; a && *a; ++a) attrs.push_back(*a);
  ber_memvfree(reinterpret_cast<void**>(attrList));
  std::string controls;
  bool paged = false;
  if (ber_peek_tag(ber.get(), &len) == 0xa0) {
    char* last = nullptr;
    for (ber_tag_t t = ber_first_element(ber.get(), &len, &last); t != LBER_DEFAULT;
         t = ber_next_element(ber.get(), &len, last)) {
      berval oid{}, value{};
      ber_int_t critical = 0;
      ber_scanf(ber.get(), "{m", &oid);
      // Criticality and value are both optional in a control, so the next tag is checked before
      // each read. In the log "!" marks a critical control, and the value follows the colon in
      // hex.
      if (ber_peek_tag(ber.get(), &len) == LBER_BOOLEAN) ber_scanf(ber.get(), "b", &critical);
      if (ber_peek_tag(ber.get(), &len) == LBER_OCTETSTRING) ber_scanf(ber.get(), "m", &value);
      ber_scanf(ber.get(), "}");
      controls += (controls.empty() ? "" : ",") + Str(oid) + (critical ? "!" : "") + ":" + Hex(Str(value));
      paged = paged || Str(oid) == "1.2.840.113556.1.4.319";
    }
  }
  std::string attrText;
  for (const auto& a : attrs) attrText += (attrText.empty() ? "" : ",") + a;
  // Logged before the mode is looked at, so a test can see the request even when no usable answer
  // follows.
  log("SEARCH base=" + Str(base) + " scope=" + std::to_string(scope) + " filter=" + filter.Text() +
      " attrs=" + attrText + " controls=" + controls);
  // The connection stays open without a reply, which leaves the client to its own timeout.
  if (mode_ == Stall) return true;
  if (mode_ == WrongId) ++id;

  auto wanted = [&](const std::string& name) {
    if (attrs.empty()) return true;
    for (const auto& a : attrs)
      if (Lower(a) == Lower(name)) return true;
    return false;
  };
  for (const TEntry& e : Directory()) {
    if (!Under(e.dn, Str(base), scope) || !filter.Match(e)) continue;
    std::vector<TAttr> out;
    for (const auto& a : e.attrs)
      if (e.dn == kBigGroup && a.name == "member") {
        // Asked plainly or by range: answered in ranges of 1,500.
        long long from = -1;
        for (const auto& w : attrs) {
          const std::string lw = Lower(w);
          if (lw == "member") from = 0;
          // The prefix is 13 characters long and atoll stops at the dash, so "member;range=1500-*"
          // starts at 1500. The upper bound the client asked for is not used.
          if (lw.rfind("member;range=", 0) == 0) from = std::atoll(lw.c_str() + 13);
        }
        if (attrs.empty()) from = 0;
        if (from < 0) continue;
        // Sends the first range again whatever start was requested, so a client that trusts the
        // server to advance would loop.
        if (mode_ == RepeatRange) from = 0;
        // -1 stands for the last range, written as "*". From 1500 the label is 1500-2999, or
        // 1500-* once kMembers is 3000 or less.
        const long long to = from + 1499 >= kMembers - 1 ? -1 : from + 1499;
        TAttr ranged{"member;range=" + std::to_string(from) + "-" + (to < 0 ? "*" : std::to_string(to)), {}};
        for (long long i = from; i <= (to < 0 ? kMembers - 1 : to); ++i) ranged.values.push_back(MemberDn(static_cast<int>(i)));
        out.push_back(ranged);
      } else if (wanted(a.name)) {
        out.push_back(typesOnly ? TAttr{a.name, {}} : a);
      }
    SendAll(fd, Entry(id, e.dn, out));
    // Closes after the first entry, before the closing result, so the client sees a search break
    // off midway.
    if (mode_ == CutConnection) return false;
    if (paged && mode_ == RepeatCookie) break;
  }
  // Normally all entries go out in one page with an empty cookie. RepeatCookie sends at most one
  // entry and the same non-empty cookie each time, so the paging never reports an end.
  SendAll(fd, Done(id, 0x65, 0, paged && mode_ == RepeatCookie ? "again" : "", paged));
  return true;
}

}  // namespace zarn::test
