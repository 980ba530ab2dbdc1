// Directory queries of TLdapClient beyond the basic ones: root DSE lists, the
// configuration and NetBIOS names, well-known objects, ranged values, paged
// searches of everything, computers, and group and user records.
#include <cstdlib>
#include <exception>
#include <set>
#include <utility>

#include "core/zarn_errors.h"
#include "pyldap/ad_codecs.h"
#include "pyldap/dn_parse.h"
#include "pyldap/ldap_client.h"
#include "pyldap/ldap_enums.h"
#include "python/uPyConverter.h"

namespace zarn::ldap {

namespace {

// Only the ASCII letters A to Z change and the length stays the same, so an offset found in the
// lowered copy is also valid in the original string.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

// "a;range=x-y" (y a number or "*": hi -1).
bool ParseRange(const std::string& name, std::string& base, long long& lo, long long& hi) {
  // The search runs on a lowered copy because servers may vary the case, while base is cut from
  // the original. "member;range=0-1499" gives base "member", lo 0 and hi 1499.
  const size_t at = Lower(name).find(";range=");
  if (at == std::string::npos) return false;
  base = name.substr(0, at);
  const std::string r = name.substr(at + 7);
  const size_t dash = r.find('-');
  // Both sides are held to 18 digits, which fit a 64-bit integer, so atoll cannot overflow. A
  // missing dash or an empty lower bound means the name is not a range.
  if (dash == std::string::npos || dash == 0 || dash > 18 || r.size() - dash - 1 > 18) return false;
  auto number = [](const std::string& s, long long& v) {
    if (s.empty()) return false;
    // Digits are checked by hand because atoll would also take signs, leading blanks and trailing
    // text.
    for (char c : s)
      if (c < '0' || c > '9') return false;
    v = std::atoll(s.c_str());
    return true;
  };
  if (!number(r.substr(0, dash), lo)) return false;
  const std::string h = r.substr(dash + 1);
  // A "*" marks the last range. The -1 is what ends the loop in CompleteRanges.
  if (h == "*") {
    hi = -1;
    return true;
  }
  // Requiring hi >= lo makes each accepted range cover at least one index, and CompleteRanges
  // relies on that to move forward.
  return number(h, hi) && hi >= lo;
}

// Days since 1899-12-30 of a civil date.
double CivilDays(int y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at the year's end. 1970-01-01 is handled as month 10 of 1969, counting March as 0.
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const int yoe = y - era * 400;
  const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the count to 1970-01-01 as day 0, and 25569 moves it on to 1899-12-30. For
  // 1970-01-01, era 4 and doe 135080 give 584388 + 135080 - 719468 = 0, so the result is 25569.
  return static_cast<double>(era * 146097 + doe - 719468) + 25569.0;
}

// Reads the leading YYYYMMDDHHMMSS digits and returns 0 when there are fewer than 14 or one is not
// a digit. What follows, such as ".0Z", is not read. "20240115120000.0Z" gives 45306.5: the day
// number plus half a day.
TDateTime GeneralizedTimeToDateTime(const std::string& v) {
  if (v.size() < 14) return 0;
  for (size_t i = 0; i < 14; ++i)
    if (v[i] < '0' || v[i] > '9') return 0;
  auto n = [&](size_t at, size_t len) { return std::atoi(v.substr(at, len).c_str()); };
  return CivilDays(n(0, 4), n(4, 2), n(6, 2)) + (n(8, 2) * 3600 + n(10, 2) * 60 + n(12, 2)) / 86400.0;
}

// Takes a decimal count of 100-nanosecond ticks since 1601-01-01. Empty, signed or otherwise
// non-numeric text gives 0. The limit of 19 digits keeps the value within an unsigned 64-bit
// integer.
TDateTime FileTimeToDateTime(const std::string& v) {
  if (v.empty() || v.size() > 19) return 0;
  for (char c : v)
    if (c < '0' || c > '9') return 0;
  const unsigned long long ticks = std::strtoull(v.c_str(), nullptr, 10);
  // Zero and the largest signed 64-bit value stand for "no time" in directory attributes, so both
  // become 0 instead of a date. An ordinary value such as 116444736000000000 becomes 134774 days,
  // less 109205, which is 25569 or 1970-01-01.
  if (ticks == 0 || ticks >= 0x7FFFFFFFFFFFFFFFull) return 0;
  // 109205 days lie between 1601-01-01 and 1899-12-30.
  return static_cast<double>(ticks / 10000000ull) / 86400.0 - 109205.0;
}

// A missing attribute and one without values both give "", which the date readers and atoll in the
// callers turn into 0.
std::string First(const TLdapResult& r, const char* name) {
  const TLdapAttribute* a = r.Find(name);
  return a && !a->values.empty() ? a->values[0] : "";
}

TStringArray All(const TLdapResult& r, const char* name) {
  const TLdapAttribute* a = r.Find(name);
  return a ? a->values : TStringArray{};
}

// The relative id of a SID (its last sub-authority); -1 when no SID.
long long LastSubAuthority(const std::string& sidBytes) {
  std::string text;
  if (!TrySidToText(sidBytes, text)) return -1;
  // The text form ends in the relative id, so "S-1-5-21-1-2-3-513" gives 513.
  const size_t dash = text.rfind('-');
  return std::atoll(text.c_str() + dash + 1);
}

// Appends to the custom lists without clearing them, so callers pass a freshly reset object.
void FillObject(const TLdapResult& r, const TStringArray& custom, TLdapObject& o) {
  o.sAMAccountName = First(r, "sAMAccountName");
  o.distinguishedName = r.objectName;
  o.canonicalName = First(r, "canonicalName");
  // The server may leave canonicalName out, in which case it is worked out from the entry's DN.
  if (o.canonicalName.empty()) o.canonicalName = CanonicalNameOfDn(r.objectName);
  o.name = First(r, "name");
  o.CN = First(r, "cn");
  o.description = First(r, "description");
  // The SID and GUID arrive as raw bytes and are converted only when a value is present; otherwise
  // the field keeps its reset state.
  if (const TLdapAttribute* a = r.Find("objectSid"); a && !a->values.empty()) o.objectSid = SidToText(a->values[0]);
  if (const TLdapAttribute* a = r.Find("objectGUID"); a && !a->values.empty())
    o.objectGUID = GuidToText(a->values[0]);
  o.whenCreated = GeneralizedTimeToDateTime(First(r, "whenCreated"));
  o.whenChanged = GeneralizedTimeToDateTime(First(r, "whenChanged"));
  for (const auto& name : custom) {
    o.customNames.push_back(name);
    std::string joined;
    if (const TLdapAttribute* a = r.Find(name))
      for (const auto& v : a->ReadableValues()) joined += (joined.empty() ? "" : ", ") + v;
    // A value is pushed even when the attribute is absent, so customNames and customValues stay
    // matched by index.
    o.customValues.push_back(joined);
  }
}

// The attributes FillObject reads, asked for in both group and user queries. Each caller copies
// the list before adding its own, so a field added to FillObject needs its name here too.
const TStringArray kObjectAttributes = {"sAMAccountName", "canonicalName", "name",        "cn",
                                        "description",    "objectSid",     "objectGUID",  "whenCreated",
                                        "whenChanged"};

// The well-known objects' GUIDs, by TLdapKnownObject ordinal.
const char* const kKnownGuids[] = {
    "aa312825768811d1aded00c04fd8d5cd", "18e2ea80684f11d2b9aa00c04f79f805", "a361b2ffffd211d1aa4b00c04fd7d83a",
    "22b70c67d56e4efb91e9300fca3dc1aa", "2fbac1870ade11d297c400c04fd8d5cd", "ab8153b7768811d1aded00c04fd8d5cd",
    "f4be92a4c777485e878e9421d53087db", "6227f0af1fc2410d8e3bb10615bb5b0f", "09460c08ae1e4a4ea0f64aee7daa1e5a",
    "ab1d30f3768811d1aded00c04fd8d5cd", "a9d1ca15768811d1aded00c04fd8d5cd", "1eb93889e40c45df9f0c64d23bbb6237"};

}  // namespace

// A failed search is not cached, so the next call asks again. An attribute the root DSE lacks is
// cached as an empty list and is not asked for again. The cache key is the attribute name exactly
// as the caller spelled it.
TStringArray TLdapClient::RootDseValues(const std::string& attribute) {
  if (auto it = rootDseAll_.find(attribute); it != rootDseAll_.end()) return it->second;
  TStringArray values;
  std::vector<PLdapResult> out;
  if (!SearchAll("", 0, "(objectClass=*)", {attribute}, out)) return values;
  if (!out.empty()) values = All(*out[0], attribute.c_str());
  rootDseAll_[attribute] = values;
  return values;
}

std::string TLdapClient::ConfigDn() {
  const TStringArray v = RootDseValues("configurationNamingContext");
  return v.empty() ? "" : v[0];
}

std::string TLdapClient::NetbiosDn() {
  // Without a live connection this returns the cached name, or "" if none was found yet, and does
  // not try to connect.
  if (!netbios_.empty() || !Connected()) return netbios_;
  const std::string config = ConfigDn(), domain = DefaultDn();
  if (config.empty() || domain.empty()) return "";
  std::vector<PLdapResult> out;
  // Looks one level below the Partitions container for the crossRef whose nCName is this domain's
  // DN. The name is kept only when exactly one entry answers; otherwise netbios_ stays empty and a
  // later call tries again.
  if (SearchAll("CN=Partitions," + config, 1,
                "(&(objectClass=crossRef)(nCName=" + EscapeFilterValue(domain) + ")(nETBIOSName=*))",
                {"nETBIOSName"}, out) &&
      out.size() == 1)
    netbios_ = First(*out[0], "nETBIOSName");
  return netbios_;
}

bool TLdapClient::Supports(const std::string& mechanism) {
  // Mechanism names are compared without regard to case. A failed root DSE look-up gives an empty
  // list and therefore false.
  for (const auto& m : RootDseValues("supportedSASLMechanisms"))
    if (Lower(m) == Lower(mechanism)) return true;
  return false;
}

std::string TLdapClient::WellKnownObject(int index, bool asCn) {
  // The upper bound must match the last index of kKnownGuids.
  if (index < 0 || index > 11) return "";
  if (!wellKnown_.count(index)) {
    const std::string domain = DefaultDn();
    // The last ordinal is listed under a different attribute of the domain entry from the others.
    const char* attribute = index == 11 ? "otherWellKnownObjects" : "wellKnownObjects";
    std::vector<PLdapResult> out;
    std::string dn;
    if (!domain.empty() && SearchAll(domain, 0, "(objectClass=*)", {attribute}, out) && !out.empty())
      // "B:32:<guid>:<dn>"
      for (const auto& v : All(*out[0], attribute)) {
        // The GUID table is in lower case, so only the prefix of the value is lowered for the
        // comparison. The prefix is 5 + 32 + 1 = 38 characters long, and the DN after it keeps its
        // own case.
        const std::string prefix = "b:32:" + std::string(kKnownGuids[index]) + ":";
        if (v.size() > prefix.size() && Lower(v.substr(0, prefix.size())) == prefix) {
          dn = v.substr(prefix.size());
          break;
        }
      }
    // An object that was not found is not cached, so a later call searches again.
    if (dn.empty()) return "";
    wellKnown_[index] = dn;
  }
  // The cache holds the DN alone; the canonical form is derived on each call, so both forms share
  // one entry.
  return asCn ? CanonicalNameOfDn(wellKnown_[index]) : wellKnown_[index];
}

// Joins ranged attributes in place, under their plain names. With "member;range=0-1499" it asks
// for "member;range=1500-*"; a reply of 1500-2999 leads to a request from 3000, and a reply ending
// in "*" finishes. On false the entry may be only partly joined, so callers must not use it.
bool TLdapClient::CompleteRanges(TLdapResult& r) {
  for (auto& attr : r.attributes) {
    std::string base;
    long long lo = 0, hi = 0;
    if (!ParseRange(attr->name, base, lo, hi)) continue;
    auto fail = [&](const std::string& why) {
      resultCode = 84;
      resultMessage = "ranged values of " + base + ": " + why;
      return false;
    };
    if (lo != 0) return fail("the first range starts at " + std::to_string(lo));
    // The plain name has to be restored for later look-ups such as Find("member") to match, and
    // knownType is worked out again because it depends on the name.
    attr->name = base;
    attr->knownType = AttributeTypeOfName(base);
    while (hi >= 0) {
      const std::string ask = base + ";range=" + std::to_string(hi + 1) + "-*";
      std::vector<PLdapResult> more;
      // Reads the same entry by its DN with scope 0, through SearchAll so that the kept results
      // stay as they are.
      if (!SearchAll(r.objectName, 0, "(objectClass=*)", {ask}, more)) return false;
      const TLdapAttribute* next = nullptr;
      std::string nextBase;
      long long nlo = 0, nhi = 0;
      if (more.size() == 1)
        for (const auto& a : more[0]->attributes)
          if (ParseRange(a->name, nextBase, nlo, nhi) && Lower(nextBase) == Lower(base)) {
            next = a.get();
            break;
          }
      if (!next) return fail("no range after " + std::to_string(hi));
      // Each range must follow the one before, or the server could page forever.
      if (nlo != hi + 1) return fail("range " + std::to_string(nlo) + " does not follow " + std::to_string(hi));
      // An empty closing range is accepted, since the values may end exactly at the previous
      // bound. An empty range that claims more to follow is an error.
      if (next->values.empty() && nhi >= 0) return fail("empty range " + std::to_string(nlo));
      attr->values.insert(attr->values.end(), next->values.begin(), next->values.end());
      hi = nhi;
    }
  }
  return true;
}

namespace {

bool HasRange(const TLdapEntryView& e) {
  // The cheap test for ";" comes first, so names without options are not copied into a string for
  // ParseRange.
  for (const TLdapAttributeView& a : e.attributes)
    if (a.name.find(';') != std::string_view::npos) {
      std::string base;
      long long lo = 0, hi = 0;
      if (ParseRange(std::string(a.name), base, lo, hi)) return true;
    }
  return false;
}

// Between the connection and the caller's sink: counts, holds back the rest of
// a page from an entry with ranged values on (their completion needs searches
// of its own, after the page), and keeps what the caller threw.
class TPageSink final : public ILdapEntrySink {
 public:
  TPageSink(ILdapEntrySink& each, bool ranges, int maxCount) : each_(each), ranges_(ranges), max_(maxCount) {}

  bool Entry(const TLdapEntryView& e) override {
    // Once one entry is held back, the later ones of that page are held too, even without ranges,
    // so the caller sees them in server order. They are stored as copies.
    if (!held_.empty() || (ranges_ && HasRange(e))) {
      held_.push_back(ResultOfView(e));
      return true;
    }
    return Give(e);
  }

  bool Give(const TLdapEntryView& e) {
    // Entries beyond the maximum are dropped while still returning true, so the page is read to
    // its end instead of being reported as stopped.
    if (max_ > 0 && delivered_ >= max_) return true;
    try {
      each_.Entry(e);
    } catch (...) {
      // The exception is stored so it does not unwind through the connection's code. False asks
      // the connection to stop, and SearchPagedEach raises it again through Rethrow.
      thrown_ = std::current_exception();
      return false;
    }
    // Reached only when the sink did not throw, so delivered_ counts entries the caller really
    // took. The sink's own return value is not used.
    ++delivered_;
    return true;
  }

  void Rethrow() {
    // The stored pointer is cleared before throwing, so one exception is raised only once.
    if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  }

  std::vector<PLdapResult> held_;
  int delivered_ = 0;

 private:
  ILdapEntrySink& each_;
  bool ranges_;
  int max_;
  std::exception_ptr thrown_;
};

}  // namespace

bool TLdapClient::SearchPagedEach(const std::string& base, int scope, const std::string& filter,
                                  const TStringArray& attributes, bool typesOnly, bool autoRange, int maxCount,
                                  ILdapEntrySink& each) {
  if (!NeedConnection()) return false;
  TLdapSearchRequest req;
  req.base = base;
  req.scope = scope;
  req.filter = filter;
  req.attributes = attributes;
  req.typesOnly = typesOnly;
  req.deref = searchAliases & 0xff;
  req.pageSize = 1000;
  req.sizeLimit = maxCount > 0 ? maxCount : 0;
  std::set<std::string> seen;
  // With typesOnly there are no values to join, so range handling is switched off.
  TPageSink sink(each, autoRange && !typesOnly, maxCount);
  for (;;) {
    std::string cookie;
    TLdapOpResult res;
    const bool ok = conn_->SearchEach(req, sink, cookie, res);
    // Must come before the result is examined: the caller's exception takes precedence over the
    // failed search it caused, and the last operation's fields are left alone.
    sink.Rethrow();
    Take(res);
    // Result 4 is sizeLimitExceeded. With a maxCount it is an expected end, because that count was
    // sent as the size limit. Without one it throws, so that a partial list is not taken for a
    // complete one.
    const bool cut = !ok && res.code == 4;
    if (!ok && !(cut && maxCount > 0)) {
      if (cut) throw Exception("the server cut the search at its size limit");
      return false;
    }
    // The page is finished here, so CompleteRanges can run its own searches on the connection.
    // Emptying held_ lets the next page stream straight through until another ranged entry
    // appears.
    std::vector<PLdapResult> held = std::move(sink.held_);
    sink.held_.clear();
    for (auto& r : held) {
      // Checked before CompleteRanges so that no extra searches are made for entries that would
      // not be delivered.
      if (maxCount > 0 && sink.delivered_ >= maxCount) break;
      if (!CompleteRanges(*r)) return false;
      const TLdapViewsOf views(*r);
      sink.Give(views.view());
      sink.Rethrow();
      // Frees each joined entry once it is delivered, which keeps a page of large groups from
      // staying in memory together.
      r.reset();
    }
    // An empty cookie marks the last page. A cut search or a reached maximum also counts as
    // success, even if the server has more.
    if (cookie.empty() || cut || (maxCount > 0 && sink.delivered_ >= maxCount)) return true;
    // A cookie seen before would page forever.
    if (!seen.insert(cookie).second) throw Exception("paged search repeated its cookie");
    req.cookie = cookie;
  }
}

bool TLdapClient::SearchPaged(const std::string& base, int scope, const std::string& filter,
                              const TStringArray& attributes, bool typesOnly, bool autoRange, int maxCount,
                              const std::function<void(PLdapResult&)>& each) {
  struct TCopies final : ILdapEntrySink {
    const std::function<void(PLdapResult&)>& each;
    explicit TCopies(const std::function<void(PLdapResult&)>& e) : each(e) {}
    bool Entry(const TLdapEntryView& e) override {
      PLdapResult r = ResultOfView(e);
      // The callback receives its own copy by reference and may move it out to keep it.
      each(r);
      return true;
    }
  } copies(each);
  return SearchPagedEach(base, scope, filter, attributes, typesOnly, autoRange, maxCount, copies);
}

PLdapResult TLdapClient::SearchObject(const std::string& dn, const std::string& filter,
                                      const TStringArray& attributes, int scope) {
  // A new list is made instead of clearing the old one, so holders of the earlier shared list keep
  // their entries. After a failure the kept results are empty.
  results = std::make_shared<TLdapResultList>();
  std::vector<PLdapResult> out;
  if (!SearchAll(dn, scope & 0xff, filter.empty() ? "(objectClass=*)" : filter, attributes, out) || out.empty())
    return nullptr;
  // All entries are completed before any is kept, so results never holds one with missing ranged
  // values.
  for (auto& r : out)
    if (!CompleteRanges(*r)) return nullptr;
  results->items = out;
  return out[0];
}

bool TLdapClient::AddComputer(const std::string& parentDn, const std::string& name, const std::string& password,
                              bool deleteIfPresent, std::string& error) {
  error.clear();
  if (name.empty() || parentDn.empty()) {
    error = "Computer name and parent DN are required";
    return false;
  }
  if (!NeedConnection()) {
    error = ResultString();
    return false;
  }
  // Tested before the search and the delete, so a refused password leaves the directory unchanged.
  if (!password.empty() && !PasswordMaySend()) {
    error = "Password not sent over an unencrypted connection";
    return false;
  }
  // The name is one RDN value: a "," or "+" in it cannot place the entry elsewhere.
  const std::string dn = "CN=" + EscapeDnValue(name) + "," + parentDn;
  const std::string account = name + "$";
  std::vector<PLdapResult> found;
  const bool searched = SearchAll(
      dn, 0, "(&(objectClass=computer)(sAMAccountName=" + EscapeFilterValue(account) + "))", {"cn"}, found);
  // Result 32 is noSuchObject, the normal answer when the computer does not exist yet; other
  // failures end the call.
  if (!searched && resultCode != 32) {
    error = ResultString();
    return false;
  }
  // The filter requires a computer with this account name. Another kind of object at the same DN
  // is therefore not found here and not deleted, and the Add is left for the server to judge.
  if (!found.empty()) {
    if (!deleteIfPresent) {
      error = "Computer is already present";
      return false;
    }
    // The old entry must go first because the new one takes the same DN.
    if (!Delete(dn)) {
      error = ResultString();
      return false;
    }
  }
  std::vector<TLdapModification> attrs = {
      {0, "objectClass", {"computer"}},
      {0, "cn", {name}},
      {0, "sAMAccountName", {account}},
      {0, "userAccountControl", {std::to_string(UserAccountControlBit(10))}}};
  if (!password.empty()) attrs.push_back({0, "unicodePwd", {UnicodePwdValue(password)}});
  if (!Add(dn, attrs)) {
    error = ResultString();
    return false;
  }
  return true;
}

namespace {

// The single group by name or DN: the filter and base to ask.
bool GroupQuery(const std::string& an, const std::string& dn, const std::string& customFilter, std::string& base,
                int& scope, std::string& filter) {
  // A name takes precedence over a DN. For a name, base is left untouched so that the caller can
  // fill in the domain's DN. customFilter goes in as filter text, unescaped, so it must be empty
  // or made of complete parenthesised terms.
  if (!an.empty()) {
    scope = 2;
    filter = "(&(objectClass=group)(sAMAccountName=" + EscapeFilterValue(an) + ")" + customFilter + ")";
    return true;
  }
  if (dn.empty()) return false;
  // The DN itself is read with scope 0, and the class term makes a DN that is not a group answer
  // nothing.
  base = dn;
  scope = 0;
  filter = "(&(objectClass=group)" + customFilter + ")";
  return true;
}

}  // namespace

bool TLdapClient::GetGroupInfo(const std::string& an, const std::string& dn, const std::string& baseDn,
                               bool withMember, const TStringArray& custom, TLdapGroup& out) {
  std::string base, filter;
  int scope = 2;
  if (!GroupQuery(an, dn, "", base, scope, filter)) return false;
  if (base.empty()) base = DefaultDn(baseDn);
  TStringArray attrs = kObjectAttributes;
  attrs.push_back("groupType");
  if (withMember) attrs.push_back("member");
  attrs.insert(attrs.end(), custom.begin(), custom.end());
  std::vector<PLdapResult> found;
  if (!SearchAll(base, scope, filter, attrs, found) || found.size() != 1) return false;
  TLdapResult& r = *found[0];
  // Large groups return "member;range=..." instead of "member", so the ranges must be joined
  // before the fields are read below.
  if (!CompleteRanges(r)) return false;
  // The output is reset only after everything that can return false, so a failed call leaves the
  // caller's record as it was.
  out = {};
  FillObject(r, custom, out.object);
  const long long rid = LastSubAuthority(First(r, "objectSid"));
  // A missing or unreadable SID gives -1, which becomes 0 here.
  out.primaryGroupID = rid > 0 && rid <= 0xFFFFFFFFll ? static_cast<uint32_t>(rid) : 0;
  // groupType is sent as a signed number. "-2147483646" is parsed as 64-bit and cast to
  // 0x80000002, which keeps the top bit.
  out.groupType = GroupBitsToOrdinals(static_cast<uint32_t>(std::atoll(First(r, "groupType").c_str())));
  if (withMember) out.member = All(r, "member");
  return true;
}

bool TLdapClient::GetGroupPrimaryId(const std::string& an, const std::string& dn, const std::string& baseDn,
                                    const std::string& customFilter, int64_t& id) {
  // Set first, so every return of false leaves -1 in id.
  id = -1;
  std::string base, filter;
  int scope = 2;
  if (!GroupQuery(an, dn, customFilter, base, scope, filter)) return false;
  if (base.empty()) base = DefaultDn(baseDn);
  std::vector<PLdapResult> found;
  if (!SearchAll(base, scope, filter, {"objectSid"}, found) || found.size() != 1) return false;
  const long long rid = LastSubAuthority(First(*found[0], "objectSid"));
  if (rid < 0) return false;
  // An id above the signed 32-bit maximum raises an error and is not returned, while id still
  // holds -1.
  if (rid > 0x7FFFFFFFll) throw ERangeError("Range check error");
  id = rid;
  return true;
}

bool TLdapClient::GetUserInfo(const std::string& an, const std::string& dn, const std::string& upn,
                              const std::string& baseDn, bool withMemberOf, const TStringArray& custom,
                              TLdapUser& out) {
  std::string base = DefaultDn(baseDn), filter;
  int scope = 2;
  // The account name is tried first, then the UPN, then the DN; only the first one given is used.
  // The sAMAccountType term keeps group and computer accounts from answering.
  if (!an.empty()) {
    filter = "(&(sAMAccountType=805306368)(sAMAccountName=" + EscapeFilterValue(an) + "))";
  } else if (!upn.empty()) {
    filter = "(&(sAMAccountType=805306368)(userPrincipalName=" + EscapeFilterValue(upn) + "))";
  } else if (!dn.empty()) {
    // Replaces the default base, so baseDn has no effect when the user is given by DN.
    base = dn;
    scope = 0;
    filter = "(sAMAccountType=805306368)";
  } else {
    return false;
  }
  TStringArray attrs = kObjectAttributes;
  for (const char* a : {"userPrincipalName", "displayName", "mail", "pwdLastSet", "lastLogon", "userAccountControl",
                        "primaryGroupID"})
    attrs.push_back(a);
  if (withMemberOf) attrs.push_back("memberOf");
  attrs.insert(attrs.end(), custom.begin(), custom.end());
  std::vector<PLdapResult> found;
  // Exactly one entry: two users answering the same name is no answer.
  if (!SearchAll(base, scope, filter, attrs, found) || found.size() != 1) return false;
  TLdapResult& r = *found[0];
  if (!CompleteRanges(r)) return false;
  out = {};
  FillObject(r, custom, out.object);
  out.userPrincipalName = First(r, "userPrincipalName");
  out.displayName = First(r, "displayName");
  out.mail = First(r, "mail");
  // Both times are 0 when the attribute is absent or holds 0.
  out.pwdLastSet = FileTimeToDateTime(First(r, "pwdLastSet"));
  out.lastLogon = FileTimeToDateTime(First(r, "lastLogon"));
  if (withMemberOf) out.memberOf = All(r, "memberOf");
  out.userAccountControl = UacBitsToOrdinals(static_cast<uint32_t>(std::atoll(First(r, "userAccountControl").c_str())));
  out.primaryGroupID = static_cast<uint32_t>(std::atoll(First(r, "primaryGroupID").c_str()));
  return true;
}

}  // namespace zarn::ldap

namespace zarn::ldap {

bool TLdapClient::BindSaslDigest(int algo) {
  // Cleared before any check, so each early return leaves the client unbound, even if an earlier
  // bind had succeeded.
  bound_ = false;
  if (algo != 2) {
    // MD5-sess is the only digest servers offer as a SASL mechanism.
    resultCode = 86;
    resultMessage = "SASL digest algorithm not supported";
    referrals.clear();
    return false;
  }
  if (!Connected() && !Connect(ccCldap, 500)) return false;
  // An empty password is refused here, before the bind is sent, with the same result fields a
  // server's refusal would fill.
  if (settings->password.empty()) {
    resultCode = 53;
    resultMessage = "Unauthenticated bind (name without password) refused";
    referrals.clear();
    return false;
  }
  TLdapOpResult res;
  std::string user;
  bound_ = conn_->SaslBind("DIGEST-MD5", settings->userName, settings->password, "", user, res);
  // Take records the outcome for success and failure alike, so ResultString describes this bind.
  Take(res);
  return bound_;
}

bool TLdapClient::BindSaslKerberos(const std::string& authzId, std::string& user) {
  bound_ = false;
  // Cleared first so that a failed connection does not leave an earlier name with the caller.
  user.clear();
  if (!Connected() && !Connect(ccCldap, 500)) return false;
  TLdapOpResult res;
  // Name and password are empty because the identity comes from the Kerberos credentials; authzId
  // is passed on separately.
  bound_ = conn_->SaslBind("GSSAPI", "", "", authzId, user, res);
  Take(res);
  return bound_;
}

}  // namespace zarn::ldap
