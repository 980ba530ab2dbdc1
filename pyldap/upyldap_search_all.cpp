// PyLdapClient.search_all: a whole subtree, paged by 1000, into one dict built
// page by page (a page's entries are dropped once they are in the dict).
#include <algorithm>
#include <unordered_map>

#include "crypto/openssl_util.h"
#include "pyldap/ad_codecs.h"
#include "pyldap/dn_parse.h"
#include "pyldap/ldap_enums.h"
#include "pyldap/upyldap_client.h"

namespace zarn {

namespace {

// TLdapResultOptions ordinals.
enum : unsigned {
  roTypesOnly = 0, roSortByName, roAutoRange, roNoDCAtRoot, roObjectNameAtRoot, roObjectNameWithoutDCAtRoot,
  roCanonicalNameAtRoot, roCommonNameAtRoot, roNoObjectName, roWithCanonicalName, roAllValuesAsArray,
  roKnownValuesAsArray, roNoSddlDomainRid, roSddlKnownUuid, roRawValues, roRawBoolean, roRawUac, roRawFlags,
  roRawGroupType, roRawAccountType, roRawEncryptionTypes, roCount
};

PPyObject Checked(PPyObject o) {
  if (!o) throw EPyErrorPending();
  return o;
}

PPyObject Text(std::string_view s) { return Checked(PyStrFromUtf8(s)); }

void Set(PPyObject dict, PPyObject key, PPyObject value) {
  PyRef k(key), v(value);
  if (Py().PyDict_SetItem(dict, k.get(), v.get()) < 0) throw EPyErrorPending();
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!n || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    i += n;
  }
  return true;
}

// Flag names without prefix, bit by bit.
struct TFlagName {
  uint32_t bit;
  const char* name;
};
constexpr TFlagName kSystemFlags[] = {
    {0x1, "AttrNotReplicated"},         {0x2, "AttrReqPartialSetMember"}, {0x4, "AttrIsConstructed"},
    {0x8, "AttrIsOperational"},         {0x10, "SchemaBaseObject"},       {0x20, "AttrIsRdn"},
    {0x4000000, "DomainDisallowMove"},  {0x8000000, "DomainDisallowRename"}, {0x10000000, "ConfigAllowLimitedMove"},
    {0x20000000, "ConfigAllowMove"},    {0x40000000, "ConfigAllowRename"}, {0x80000000, "ConfigDisallowDelete"}};
constexpr TFlagName kEncryptionTypes[] = {
    {0x1, "DesCbcCrc"}, {0x2, "DesCbcMd5"}, {0x4, "Rc4Hmac"}, {0x8, "Aes128CtsHmacSha1"}, {0x10, "Aes256CtsHmacSha1"}};
struct TAccountType {
  uint32_t value;
  const char* name;
};
constexpr TAccountType kAccountTypes[] = {
    {0x10000000, "Group"},         {0x10000001, "NonSecurityGroup"}, {0x20000000, "Alias"},
    {0x20000001, "NonSecurityAlias"}, {0x30000000, "UserAccount"},   {0x30000001, "MachineAccount"},
    {0x30000002, "TrustAccount"},  {0x40000000, "AppBasicGroup"},    {0x40000001, "AppQueryGroup"}};

// Attributes the directory holds several values of.
bool KnownMultiValued(const std::string& name) {
  static const char* const kNames[] = {"objectclass", "member", "memberof", "serviceprincipalname",
                                       "proxyaddresses", "wellknownobjects", "otherwellknownobjects",
                                       "dscorepropagationdata", "accountnamehistory", "tokengroups",
                                       "msds-allowedtodelegateto", "namingcontexts", "supportedsaslmechanisms"};
  const std::string n = Lower(name);
  for (const char* k : kNames)
    if (n == k) return true;
  return false;
}

class TSearchAll {
 public:
  TSearchAll(uint32_t options, std::string field) : o_(options), field_(std::move(field)) {}

  bool Has(unsigned option) const { return (o_ >> option) & 1u; }

  void Add(PPyObject root, ldap::TLdapResult& r) {
    PyRef entry(Checked(Py().PyDict_New()));
    if (!Has(roNoObjectName)) Set(entry.get(), Text("objectName"), Text(r.objectName));
    if (Has(roWithCanonicalName))
      Set(entry.get(), Text("canonicalName"), Text(ldap::CanonicalNameOfDn(r.objectName)));
    PPyObject target = entry.get();
    PyRef members;
    if (field_ != "*") {
      members = PyRef(Checked(Py().PyDict_New()));
      target = members.get();
    }
    std::vector<ldap::PLdapAttribute> attrs = r.attributes;
    if (Has(roSortByName))
      std::stable_sort(attrs.begin(), attrs.end(),
                       [](const auto& a, const auto& b) { return Lower(a->name) < Lower(b->name); });
    for (const auto& a : attrs) Set(target, Text(a->name), Value(*a));
    if (members) Set(entry.get(), Text(field_), members.release());
    Place(root, r.objectName, entry.get());
  }

 private:
  void Place(PPyObject root, const std::string& dn, PPyObject entry) {
    const ldap::TDnPairs pairs = ldap::ParseDn(dn);
    auto keyed = [&](const std::string& key) {
      Py().Py_IncRef(entry);
      Set(root, Text(key), entry);
    };
    // The first key option in enum order wins.
    if (Has(roObjectNameAtRoot) || pairs.empty()) return keyed(dn);
    if (Has(roObjectNameWithoutDCAtRoot)) {
      std::string key;
      for (const auto& [name, value] : pairs)
        if (Lower(name) != "dc") key += (key.empty() ? "" : ",") + name + "=" + ldap::EscapeDnValue(value);
      return keyed(key);
    }
    if (Has(roCanonicalNameAtRoot)) return keyed(ldap::CanonicalNameOfDn(dn));
    if (Has(roCommonNameAtRoot)) return keyed(pairs[0].second);
    // Nested by RDN from the top; an entry's members join its node.
    PPyObject node = root;
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (Has(roNoDCAtRoot) && Lower(it->first) == "dc") continue;
      PyRef key(Text(it->first + "=" + ldap::EscapeDnValue(it->second)));
      PPyObject child = Py().PyDict_GetItemWithError(node, key.get());
      if (!child) {
        if (Py().PyErr_Occurred()) throw EPyErrorPending();
        PyRef fresh(Checked(Py().PyDict_New()));
        child = fresh.get();
        if (Py().PyDict_SetItem(node, key.get(), child) < 0) throw EPyErrorPending();
      }
      node = child;
    }
    if (node == root) return keyed(dn);
    Py_ssize_t pos = 0;
    PPyObject k = nullptr, v = nullptr;
    while (Py().PyDict_Next(entry, &pos, &k, &v))
      if (Py().PyDict_SetItem(node, k, v) < 0) throw EPyErrorPending();
  }

  PPyObject Names(uint32_t value, std::span<const TFlagName> table) {
    PyRef list(Checked(Py().PyList_New(0)));
    for (const auto& f : table)
      if (value & f.bit) Append(list.get(), Text(f.name));
    return list.release();
  }

  PPyObject OrdinalNames(uint32_t ordinals, std::span<const char* const> names) {
    PyRef list(Checked(Py().PyList_New(0)));
    for (size_t i = 0; i < names.size(); ++i)
      if (ordinals & (1u << i)) Append(list.get(), Text(ldap::WithoutPrefix(names[i])));
    return list.release();
  }

  static void Append(PPyObject list, PPyObject item) {
    PyRef i(item);
    if (Py().PyList_Append(list, i.get()) < 0) throw EPyErrorPending();
  }

  // One value; flag attributes give the list of their names.
  PPyObject One(int type, const std::string& raw) {
    if (Has(roRawValues)) {
      const ldap::TLdapStorage storage = ldap::AttributeStorage(type);
      const bool binary = storage == ldap::atsSid || storage == ldap::atsGuid ||
                          storage == ldap::atsSecurityDescriptor || storage == ldap::atsUnicodePwd;
      return binary || !ValidUtf8(raw) ? Text(ossl::Base64Encode(raw)) : Text(raw);
    }
    const uint32_t n = static_cast<uint32_t>(std::strtoll(raw.c_str(), nullptr, 10));
    switch (ldap::AttributeStorage(type)) {
      case ldap::atsIntegerUserAccountControl:
        if (!Has(roRawUac)) return OrdinalNames(ldap::UacBitsToOrdinals(n), ldap::UserAccountControlNames());
        break;
      case ldap::atsIntegerSystemFlags:
        if (!Has(roRawFlags)) return Names(n, kSystemFlags);
        break;
      case ldap::atsIntegerGroupType:
        if (!Has(roRawGroupType)) return OrdinalNames(ldap::GroupBitsToOrdinals(n), ldap::GroupTypeNames());
        break;
      case ldap::atsIntegerAccountType:
        if (!Has(roRawAccountType)) {
          PyRef list(Checked(Py().PyList_New(0)));
          for (const auto& t : kAccountTypes)
            if (t.value == n) Append(list.get(), Text(t.name));
          return list.release();
        }
        break;
      case ldap::atsIntegerMsdsSupportedEncryptionTypes:
        if (!Has(roRawEncryptionTypes)) return Names(n, kEncryptionTypes);
        break;
      default:
        break;
    }
    if (!Has(roRawBoolean) && (raw == "TRUE" || raw == "FALSE")) return BooleanToPy(raw == "TRUE");
    return Text(ldap::ReadableValue(type, raw));
  }

  bool FlagList(int type) const {
    if (Has(roRawValues)) return false;
    switch (ldap::AttributeStorage(type)) {
      case ldap::atsIntegerUserAccountControl: return !Has(roRawUac);
      case ldap::atsIntegerSystemFlags: return !Has(roRawFlags);
      case ldap::atsIntegerGroupType: return !Has(roRawGroupType);
      case ldap::atsIntegerAccountType: return !Has(roRawAccountType);
      case ldap::atsIntegerMsdsSupportedEncryptionTypes: return !Has(roRawEncryptionTypes);
      default: return false;
    }
  }

  // The type by name, looked up once per name of the search.
  int TypeOf(const ldap::TLdapAttribute& a) {
    if (a.knownType) return a.knownType;
    auto it = types_.find(a.name);
    if (it == types_.end()) it = types_.emplace(a.name, a.EffectiveType()).first;
    return it->second;
  }

  PPyObject Value(const ldap::TLdapAttribute& a) {
    const int type = TypeOf(a);
    // A flag value already is the list of its names.
    if (a.values.size() == 1 && FlagList(type)) return One(type, a.values[0]);
    const bool list = Has(roAllValuesAsArray) || a.values.size() > 1 ||
                      (Has(roKnownValuesAsArray) && KnownMultiValued(a.name)) || a.values.empty();
    if (!list) return One(type, a.values[0]);
    PyRef out(Checked(Py().PyList_New(0)));
    for (const auto& v : a.values) Append(out.get(), One(type, v));
    return out.release();
  }

  uint32_t o_;
  std::string field_;
  std::unordered_map<std::string, int> types_;
};

// A copy of Dict with its keys sorted, nested dicts too.
PPyObject Sorted(PPyObject dict) {
  std::vector<std::pair<std::string, PPyObject>> items;
  Py_ssize_t pos = 0;
  PPyObject k = nullptr, v = nullptr;
  while (Py().PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(StringFromPy(k), v);
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PyRef out(Checked(Py().PyDict_New()));
  for (const auto& [key, value] : items) {
    if (PyHasTypeFlag(value, Py_TPFLAGS_DICT_SUBCLASS)) {
      Set(out.get(), Text(key), Sorted(value));
    } else {
      Py().Py_IncRef(value);
      Set(out.get(), Text(key), value);
    }
  }
  return out.release();
}

}  // namespace

void AddClientSearchAllMethod(TClientMethods& t) {
  static const char* const kSignature =
      "TPyLdapClient.search_all(self, base_dn, filter=\"(objectClass=*)\", attributes=None, "
      "object_attribute_field=\"*\", max_count=0, options=None:List) -> Dict";
  t.AddMethod(
      "search_all",
      [](TPyNative& self, PPyObject args, PPyObject kwargs) {
        static const char* const kw[] = {"base_dn", "filter", "attributes", "object_attribute_field", "max_count",
                                         "options", nullptr};
        const char *base = nullptr, *filter = nullptr, *field = nullptr;
        PPyObject attrs = nullptr, optionList = nullptr;
        int maxCount = 0;
        PyParseArgs(args, kwargs, (std::string("zs|OziO:") + kSignature).c_str(), kw, &base, &filter, &attrs, &field,
                    &maxCount, &optionList);
        uint32_t options = (1u << roAutoRange) | (1u << roObjectNameAtRoot) | (1u << roAllValuesAsArray);
        if (optionList && optionList != Py().Py_None) {
          options = 0;
          for (int64_t o : Int64ArrayFromPy(optionList)) {
            if (o < 0) throw ERangeError("Range check error");
            if (o < roCount) options |= 1u << o;
          }
        }
        ldap::TLdapClient& c = C(self);
        const std::string baseDn = base && *base ? std::string(base) : c.DefaultDn();
        TSearchAll builder(options, field && *field ? field : "*");
        PyRef root(Checked(Py().PyDict_New()));
        const bool ok = c.SearchPaged(baseDn, 2, filter, Utf8ArrayFromPy(attrs), builder.Has(roTypesOnly),
                                      builder.Has(roAutoRange), maxCount,
                                      [&](ldap::PLdapResult& r) { builder.Add(root.get(), *r); });
        if (!ok) return Checked(Py().PyList_New(0));
        return builder.Has(roSortByName) ? Sorted(root.get()) : root.release();
      },
      kSignature, TPyErrorPolicy::MessageOnly());
}

}  // namespace zarn
