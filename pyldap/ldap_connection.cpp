/*
 * Loads the LDAP plugin on first use and implements what the connection interface can do without
 * calling libldap itself. Data crosses between borrowed and owned form in both directions:
 * ResultOfView turns an entry that is valid only during a sink call into an owned result, and
 * TLdapViewsOf lays views over such a result to feed a sink. Search is SearchEach with a sink
 * built on ResultOfView.
 */
#include "pyldap/ldap_connection.h"

#include <cstdlib>

#include "platform/c_runtime.h"
#include "platform/plugin_loader.h"

namespace zarn::ldap {

ILdapLibrary& LdapLibrary() {
  // The initializer of a function-local static runs once, and concurrent first callers wait for
  // it. If it throws, the static stays uninitialised and the next call tries the load again.
  static ILdapLibrary* library = [] {
    // libldap would read ldap.conf, ldaprc files and LDAP* variables on its first
    // call ("TLS_REQCERT never" there turns certificate checks off): not here.
    const char* old = std::getenv("LDAPNOINIT");
    // Copied before the variable is changed, since setting it may invalidate the pointer getenv
    // returned; afterwards old serves merely to tell whether it was set.
    const std::string previous = old ? old : "";
    platform::SetEnvVar("LDAPNOINIT", "1");
    ILdapLibrary* lib = nullptr;
    try {
      lib = &platform::LoadPlugin<ILdapLibrary>("ldap");
    } catch (...) {
      // A variable that was unset is removed again, not left empty, on the failing path as on the
      // normal one.
      if (old) platform::SetEnvVar("LDAPNOINIT", previous);
      else platform::UnsetEnvVar("LDAPNOINIT");
      throw;
    }
    if (old) platform::SetEnvVar("LDAPNOINIT", previous);
    else platform::UnsetEnvVar("LDAPNOINIT");
    return lib;
  }();
  return *library;
}

PLdapResult ResultOfView(const TLdapEntryView& entry) {
  auto r = std::make_shared<TLdapResult>();
  r->objectName = entry.dn;
  r->attributes.reserve(entry.attributes.size());
  for (const TLdapAttributeView& a : entry.attributes) {
    auto attr = std::make_shared<TLdapAttribute>();
    attr->name = a.name;
    attr->values.reserve(a.values.size());
    for (std::string_view v : a.values) attr->values.emplace_back(v);
    r->attributes.push_back(std::move(attr));
  }
  return r;
}

TLdapViewsOf::TLdapViewsOf(const TLdapResult& r) {
  size_t n = 0;
  for (const auto& a : r.attributes) n += a->values.size();
  // The spans made below point into values_, so it must not reallocate while it fills. For
  // attributes with 2 and 3 values, n is 5 and the spans start at 0 and 2.
  values_.reserve(n);
  attributes_.reserve(r.attributes.size());
  for (const auto& a : r.attributes) {
    const size_t first = values_.size();
    for (const auto& v : a->values) values_.emplace_back(v);
    attributes_.push_back({a->name, std::span<const std::string_view>(values_.data() + first, a->values.size())});
  }
  // Names and values still point into r, so r must outlive this object and stay unmodified.
  view_ = {r.objectName, attributes_};
}

bool ILdapConnection::Search(const TLdapSearchRequest& req, std::vector<PLdapResult>& out, std::string& cookieOut,
                             TLdapOpResult& res) {
  struct TCollect final : ILdapEntrySink {
    std::vector<PLdapResult>& out;
    explicit TCollect(std::vector<PLdapResult>& o) : out(o) {}
    bool Entry(const TLdapEntryView& e) override {
      out.push_back(ResultOfView(e));
      return true;
    }
  } collect(out);
  // Entries are appended to what out already holds, and those received before a failure stay
  // there.
  return SearchEach(req, collect, cookieOut, res);
}

std::string LdapResultCodeText(int code) {
  struct TRow {
    int code;
    const char* text;
  };
  static const TRow kRows[] = {
      {0, "Success"}, {1, "Operations error"}, {2, "Protocol error"}, {3, "Time limit exceeded"},
      {4, "Size limit exceeded"}, {5, "Compare False"}, {6, "Compare True"},
      {7, "Authentication method not supported"}, {8, "Strong(er) authentication required"}, {10, "Referral"},
      {11, "Administrative limit exceeded"}, {12, "Critical extension is unavailable"},
      {13, "Confidentiality required"}, {14, "SASL bind in progress"}, {16, "No such attribute"},
      {17, "Undefined attribute type"}, {18, "Inappropriate matching"}, {19, "Constraint violation"},
      {20, "Type or value exists"}, {21, "Invalid syntax"}, {32, "No such object"}, {33, "Alias problem"},
      {34, "Invalid DN syntax"}, {36, "Alias dereferencing problem"}, {48, "Inappropriate authentication"},
      {49, "Invalid credentials"}, {50, "Insufficient access"}, {51, "Server is busy"},
      {52, "Server is unavailable"}, {53, "Server is unwilling to perform"}, {54, "Loop detected"},
      {64, "Naming violation"}, {65, "Object class violation"}, {66, "Operation not allowed on non-leaf"},
      {67, "Operation not allowed on RDN"}, {68, "Already exists"}, {69, "Cannot modify object class"},
      {71, "Operation affects multiple DSAs"}, {80, "Internal (implementation specific) error"},
      {81, "Can't contact LDAP server"}, {82, "Local error"}, {83, "Encoding error"}, {84, "Decoding error"},
      {85, "Timed out"}, {86, "Unknown authentication method"}, {87, "Bad search filter"},
      {88, "User cancelled operation"}, {89, "Bad parameter to an ldap routine"}, {90, "Out of memory"},
      {91, "Connect error"}, {92, "Not Supported"}, {93, "Control not found"}, {94, "No results returned"},
      {95, "More results to return"}, {96, "Client Loop"}, {97, "Referral Limit Exceeded"}};
  // A code without a row, such as 9, falls through to "Unknown error 9".
  for (const TRow& r : kRows)
    if (r.code == code) return r.text;
  return "Unknown error " + std::to_string(code);
}

}  // namespace zarn::ldap
