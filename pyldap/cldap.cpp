/*
 * Builds a netlogon search over UDP, reads the BER answer and the blob inside it, and uses the
 * client site found there to pick a domain controller. CldapGetLdapController lists servers
 * through LdapServersFromDns, then CldapGetBestLdapController asks them in turn with CldapQuery
 * until one names a site. CldapQuery sends the bytes of CldapRequest and hands what it receives to
 * ParseCldapDatagram, which goes through NetlogonValue to ParseNetlogon. The readers keep a view
 * and a position and return false on a short or malformed element.
 */
#include "pyldap/cldap.h"

#include <chrono>
#include <cstring>
#include <random>

#include "core/random_password.h"
#include "platform/dns.h"
#include "platform/socket.h"

namespace zarn::ldap {

namespace {

// BER writing: definite lengths, single-byte tags.
std::string Tlv(uint8_t tag, std::string_view content) {
  std::string out(1, static_cast<char>(tag));
  const size_t n = content.size();
  // Lengths below 128 take one byte; longer ones a count byte with the top bit set, then the
  // length with its high byte first: 300 gives 82 01 2C.
  if (n < 0x80) {
    out += static_cast<char>(n);
  } else {
    std::string len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<char>(v & 0xff));
    out += static_cast<char>(0x80 | len.size());
    out += len;
  }
  out += content;
  return out;
}

// Writes v in the fewest two's complement bytes, putting each next byte in front so that the
// result is big-endian. 128 gives 80 and then a leading 00, as 80 alone would read as -128; -129
// gives 7F and then a leading FF.
std::string BerInt(uint8_t tag, int64_t v) {
  std::string bytes;
  do {
    bytes.insert(bytes.begin(), static_cast<char>(v & 0xff));
    v >>= 8;
  } while (v != 0 && v != -1);
  // Keep the sign bit of the first byte right.
  const bool negative = v < 0;
  if (!negative && (static_cast<uint8_t>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\0');
  if (negative && !(static_cast<uint8_t>(bytes[0]) & 0x80)) bytes.insert(bytes.begin(), '\xff');
  return Tlv(tag, bytes);
}

std::string Equality(std::string_view attr, std::string_view value) {
  return Tlv(0xA3, Tlv(0x04, attr) + Tlv(0x04, value));
}

// BER reading with every length checked against what is left.
struct TBerReader {
  std::string_view data;
  size_t pos = 0;

  bool AtEnd() const { return pos >= data.size(); }

  bool Read(uint8_t& tag, std::string_view& content) {
    if (pos + 2 > data.size()) return false;
    tag = static_cast<uint8_t>(data[pos]);
    if ((tag & 0x1F) == 0x1F) return false;  // no multi-byte tags in LDAP
    uint8_t first = static_cast<uint8_t>(data[pos + 1]);
    size_t at = pos + 2, len = first;
    if (first & 0x80) {
      const size_t n = first & 0x7F;
      if (n == 0 || n > 4 || at + n > data.size()) return false;  // no indefinite lengths
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<uint8_t>(data[at + i]);
      at += n;
    }
    // at never exceeds data.size() here, so the subtraction cannot wrap, while at + len could
    // where size_t has 32 bits.
    if (len > data.size() - at) return false;
    content = data.substr(at, len);
    pos = at + len;
    return true;
  }

  // An element with another tag is consumed as well, so a caller cannot try a second tag after
  // false.
  bool Expect(uint8_t want, std::string_view& content) {
    uint8_t tag = 0;
    return Read(tag, content) && tag == want;
  }
};

bool BerToInt(std::string_view content, int64_t& out) {
  if (content.empty() || content.size() > 8) return false;
  // The first byte is sign-extended and the rest are shifted in: FF 7F starts as -1 and ends as
  // -129.
  int64_t v = static_cast<int8_t>(content[0]);
  for (size_t i = 1; i < content.size(); ++i) v = (v << 8) | static_cast<uint8_t>(content[i]);
  out = v;
  return true;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The netlogon value of a SearchResultEntry's content; false when absent.
bool NetlogonValue(std::string_view entry, std::string_view& value) {
  // An entry is its object name and then a list of attributes, each a type and a set of values.
  // The first netlogon attribute decides, with its first value; an empty set gives false.
  TBerReader r{entry};
  std::string_view name, attrs;
  if (!r.Expect(0x04, name) || !r.Expect(0x30, attrs)) return false;
  TBerReader list{attrs};
  while (!list.AtEnd()) {
    std::string_view attr, type, values;
    if (!list.Expect(0x30, attr)) return false;
    TBerReader a{attr};
    if (!a.Expect(0x04, type) || !a.Expect(0x31, values)) return false;
    if (!EqualsNoCase(type, "netlogon")) continue;
    TBerReader v{values};
    return v.Expect(0x04, value);
  }
  return false;
}

// NETLOGON blob reading.
struct TBlobReader {
  std::string_view data;
  size_t pos = 0;

  bool U16(uint16_t& v) {
    if (pos > data.size() || data.size() - pos < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(data[pos]) | (static_cast<uint8_t>(data[pos + 1]) << 8));
    pos += 2;
    return true;
  }
  bool U32(uint32_t& v) {
    if (pos > data.size() || data.size() - pos < 4) return false;
    v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[pos + static_cast<size_t>(i)]);
    pos += 4;
    return true;
  }
  bool Bytes(uint8_t* out, size_t n) {
    if (pos > data.size() || data.size() - pos < n) return false;
    std::memcpy(out, data.data() + pos, n);
    pos += n;
    return true;
  }

  // A DNS-style name; pointers must point before themselves, so every jump goes
  // backwards and a loop cannot form.
  bool Name(std::string& out) {
    out.clear();
    size_t at = pos;
    bool jumped = false;
    size_t wire = 0;
    for (;;) {
      if (at >= data.size()) return false;
      const uint8_t len = static_cast<uint8_t>(data[at]);
      if (len == 0) {
        if (!jumped) pos = at + 1;
        return true;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= data.size()) return false;
        const size_t target = (static_cast<size_t>(len & 0x3F) << 8) | static_cast<uint8_t>(data[at + 1]);
        if (target >= at) return false;
        // The field itself ends after its first pointer, so pos is fixed there and later jumps
        // leave it alone; the next field is read from that place.
        if (!jumped) pos = at + 2;
        jumped = true;
        at = target;
        continue;
      }
      if (len > 63) return false;
      if (at + 1 + len > data.size()) return false;
      // Counts label bytes across jumps too. A pointer back to labels that lead to the same
      // pointer again adds to it on each round, so such a name fails once it passes 255.
      wire += len + 1;
      if (wire > 255) return false;
      if (!out.empty()) out += '.';
      out.append(data.substr(at + 1, len));
      at += 1 + len;
    }
  }
};

}  // namespace

std::string CldapRequest(int32_t messageId, std::string_view domain, uint32_t ntVersion) {
  std::string ntVer;
  for (int i = 0; i < 4; ++i) ntVer += static_cast<char>((ntVersion >> (8 * i)) & 0xff);
  std::string terms;
  if (!domain.empty()) terms += Equality("DnsDomain", domain);
  terms += Equality("NtVer", ntVer);
  // The order is that of an LDAP search request: base, scope, alias handling, size limit, time
  // limit, types only, filter, attributes. Both limits are 0, meaning none, and the AND stays even
  // around a single term.
  std::string search = Tlv(0x04, "") + BerInt(0x0A, 0) + BerInt(0x0A, 0) + BerInt(0x02, 0) + BerInt(0x02, 0) +
                       Tlv(0x01, std::string(1, '\0')) + Tlv(0xA0, terms) + Tlv(0x30, Tlv(0x04, "Netlogon"));
  return Tlv(0x30, BerInt(0x02, messageId) + Tlv(0x63, search));
}

bool ParseNetlogon(std::string_view blob, TCldapDomainInfo& out) {
  TBlobReader r{blob};
  // Filled locally so that out keeps its old content when a later field fails.
  TCldapDomainInfo info;
  uint16_t sbz = 0;
  if (!r.U16(info.opcode) || (info.opcode != 23 && info.opcode != 25)) return false;
  if (!r.U16(sbz) || !r.U32(info.flags) || !r.Bytes(info.guid.data(), info.guid.size())) return false;
  // The names are read in exactly this order, each from where the previous one ended, so a changed
  // list would shift the fields after it.
  for (std::string* field : {&info.forest, &info.domain, &info.hostName, &info.netbiosDomain,
                             &info.netbiosHostname, &info.user, &info.serverSite, &info.clientSite})
    if (!r.Name(*field)) return false;
  // What follows ends with NtVersion and the two 16-bit tokens; in between the
  // optional server address (size byte, sockaddr_in) and next closest site.
  if (blob.size() < 8 || r.pos > blob.size() - 8) return false;
  const size_t tail = blob.size() - 8;
  // The block is 17 bytes: size 16, family 2 in little-endian, two port bytes, the four address
  // bytes at offset 5, then padding. Without this start the bytes are read as the site name
  // instead.
  if (tail - r.pos >= 17 && static_cast<uint8_t>(blob[r.pos]) == 16 && blob[r.pos + 1] == 2 &&
      blob[r.pos + 2] == 0) {
    const auto* a = reinterpret_cast<const uint8_t*>(blob.data() + r.pos + 5);
    info.ip = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
              std::to_string(a[3]);
    r.pos += 17;
  }
  if (r.pos < tail) {
    // The view begins at the start of the blob so that pointer offsets stay valid, and stops at
    // tail so that the name cannot run into the last 8 bytes.
    TBlobReader site{blob.substr(0, tail), r.pos};
    if (!site.Name(info.unk)) return false;
    r.pos = site.pos;
  }
  r.pos = tail;
  if (!r.U32(info.ntVersion)) return false;
  out = std::move(info);
  return true;
}

bool ParseCldapDatagram(std::string_view datagram, int32_t messageId, TCldapDomainInfo& out) {
  TBerReader r{datagram};
  while (!r.AtEnd()) {
    std::string_view message, idBytes, op;
    uint8_t tag = 0;
    if (!r.Expect(0x30, message)) return false;
    TBerReader m{message};
    int64_t id = 0;
    if (!m.Expect(0x02, idBytes) || !BerToInt(idBytes, id) || !m.Read(tag, op)) return false;
    // Other messages in the datagram, such as the end of the search, are passed over; the first
    // entry with this id decides alone.
    if (id != messageId || tag != 0x64) continue;
    std::string_view value;
    return NetlogonValue(op, value) && ParseNetlogon(value, out);
  }
  return false;
}

bool CldapQuery(const std::string& host, int port, std::string_view domain, int timeoutMs, TCldapDomainInfo& out) {
  if (host.empty() || port <= 0 || port > 65535) return false;
  // A controller's name comes from DNS: its address is asked of the same servers.
  std::string address = host;
  // The lookup gets at least 200 ms even if the query itself waits less. When it finds nothing,
  // the name goes to Connect as it is.
  if (!platform::IsIpAddress(host))
    if (const auto found = platform::DnsQueryA(host, timeoutMs > 200 ? timeoutMs : 200); !found.empty())
      address = found[0];
  platform::UdpConnection udp = platform::UdpConnection::Connect(address, port);
  if (!udp) return false;
  std::string rnd = RandomBytes(4);
  int32_t id = 0;
  std::memcpy(&id, rnd.data(), 4);
  id = (id & 0x7FFFFFFF) | 1;  // a positive id; 0 is not one
  if (!udp.Send(CldapRequest(id, domain))) return false;
  // Counting starts after the lookup and the send, on the steady clock, so a change of the system
  // time does not move the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string buf(65536, '\0');
  // A datagram that does not parse or has another id does not end the wait: the loop goes on with
  // the time that is left.
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    const int64_t got = udp.Receive(buf.data(), buf.size(), static_cast<int>(left));
    if (got < 0) return false;
    if (ParseCldapDatagram(std::string_view(buf.data(), static_cast<size_t>(got)), id, out)) return true;
  }
}

THostPort SplitHostPort(const std::string& text) {
  // "[fe80::1]:389" gives fe80::1 and 389. Without a closing bracket the text is split like any
  // other below.
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close != std::string::npos) {
      THostPort hp{text.substr(1, close - 1), ""};
      if (close + 1 < text.size() && text[close + 1] == ':') hp.port = text.substr(close + 2);
      return hp;
    }
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  if (text.find(':', colon + 1) != std::string::npos) return {text, ""};  // a bare IPv6 literal
  return {text.substr(0, colon), text.substr(colon + 1)};
}

bool IsSingleDnsLabel(std::string_view text) {
  if (text.empty() || text.size() > 63) return false;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.' || u <= 0x20 || u == 0x7F) return false;
  }
  return true;
}

namespace {

// Server list text for the resolver; "" when NameServer is none or not an IP.
bool NameServerList(const std::string& nameServer, std::string& out) {
  out.clear();
  if (nameServer.empty()) return true;
  THostPort hp = SplitHostPort(nameServer);
  // False rather than an empty list: the empty text means the configured servers, and an unusable
  // setting must not fall back to them.
  if (!platform::IsIpAddress(hp.host)) return false;
  if (hp.host.find(':') != std::string::npos)
    out = hp.port.empty() ? hp.host : "[" + hp.host + "]:" + hp.port;
  else
    out = hp.port.empty() ? hp.host : hp.host + ":" + hp.port;
  return true;
}

std::string PickRandom(const std::vector<std::string>& candidates) {
  if (candidates.empty()) return "";
  std::string rnd = RandomBytes(4);
  uint32_t v = 0;
  std::memcpy(&v, rnd.data(), 4);
  std::mt19937 gen(v);
  std::uniform_int_distribution<size_t> pick(0, candidates.size() - 1);
  return candidates[pick(gen)];
}

}  // namespace

std::vector<std::string> LdapServersFromDns(const std::string& srvName, const std::string& nameServer,
                                            int timeoutMs) {
  std::vector<std::string> out;
  std::string servers;
  if (!NameServerList(nameServer, servers)) return out;
  for (const auto& rec : platform::DnsQuerySrv(srvName, servers, timeoutMs)) {
    std::string target = rec.name;
    // "dc1.corp.test." loses its last dot; a target of only ".", by which DNS says the service is
    // not offered, becomes empty and is skipped.
    if (!target.empty() && target.back() == '.') target.pop_back();
    if (target.empty()) continue;
    out.push_back(target + ":" + std::to_string(rec.port));
  }
  return out;
}

std::string CldapGetBestLdapController(const std::vector<std::string>& servers, const std::string& domain,
                                       const std::string& nameServer, int timeoutMs) {
  // Each server may take the full timeoutMs, so the wait grows with the number of silent ones. A
  // server whose port is no number, that does not answer or that gives no client site is passed
  // over.
  for (const std::string& server : servers) {
    THostPort hp = SplitHostPort(server);
    int port = 389;
    if (!hp.port.empty()) {
      try {
        port = std::stoi(hp.port);
      } catch (const std::exception&) {
        continue;
      }
    }
    TCldapDomainInfo info;
    if (!CldapQuery(hp.host, port, domain, timeoutMs, info)) continue;
    if (info.clientSite.empty()) continue;
    // The site comes from the network: only a plain label may shape the DNS name.
    if (!IsSingleDnsLabel(info.clientSite)) break;
    std::vector<std::string> site =
        LdapServersFromDns("_ldap._tcp." + info.clientSite + "._sites." + domain, nameServer, 200);
    // The first site found is final: when its lookup gives no servers, the pick is made from the
    // whole list and no further server is asked.
    if (!site.empty()) return PickRandom(site);
    break;
  }
  return PickRandom(servers);
}

std::string CldapGetLdapController(const std::string& domain, const std::string& nameServer, int timeoutMs) {
  if (domain.empty()) return "";
  std::vector<std::string> servers = LdapServersFromDns("_ldap._tcp." + domain, nameServer, timeoutMs > 200 ? timeoutMs : 200);
  if (servers.empty()) return "";
  return CldapGetBestLdapController(servers, domain, nameServer, timeoutMs);
}

}  // namespace zarn::ldap
