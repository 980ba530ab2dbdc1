// PyLdapClient.search_all: a whole subtree, paged by 1000, into one dict built
// page by page (a page's entries are dropped once they are in the dict).
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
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
  // The position is the contract: callers pass these numbers in the options list, and each becomes
  // one bit of a 32-bit mask. roAutoRange is 2 and so bit value 4. Inserting a name in the middle
  // would shift the meaning of the later ones.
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

// Takes over the references to key and value and drops them once the dict holds its own. For
// borrowed pointers use SetBorrowed, or take a reference first.
void Set(PPyObject dict, PPyObject key, PPyObject value) {
  PyRef k(key), v(value);
  if (Py().PyDict_SetItem(dict, k.get(), v.get()) < 0) throw EPyErrorPending();
}

// Changes ASCII letters alone, whatever the locale, so the bytes of a multi-byte UTF-8 character
// pass through unharmed.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return s;
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence, and 0 marks a byte that cannot start one.
    // 0xC3 shifted right by 5 is 6, so one more byte must follow; 0xFF matches no pattern and the
    // text is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length is tested before the following bytes are read, so a sequence cut off at the end
    // of the value gives false.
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
// Names come out in table order, and a set bit that has no row here adds nothing to the list.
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
// These are whole values, not bits: 0x30000001 also contains the bits of 0x10000000 and
// 0x20000000, so a bit test would report several types for one account.
constexpr TAccountType kAccountTypes[] = {
    {0x10000000, "Group"},         {0x10000001, "NonSecurityGroup"}, {0x20000000, "Alias"},
    {0x20000001, "NonSecurityAlias"}, {0x30000000, "UserAccount"},   {0x30000001, "MachineAccount"},
    {0x30000002, "TrustAccount"},  {0x40000000, "AppBasicGroup"},    {0x40000001, "AppQueryGroup"}};

// Attributes the directory holds several values of.
bool KnownMultiValued(const std::string& name) {
  // Entries must be in lower case, since the name is lowered before it is compared.
  static const char* const kNames[] = {"objectclass", "member", "memberof", "serviceprincipalname",
                                       "proxyaddresses", "wellknownobjects", "otherwellknownobjects",
                                       "dscorepropagationdata", "accountnamehistory", "tokengroups",
                                       "msds-allowedtodelegateto", "namingcontexts", "supportedsaslmechanisms"};
  const std::string n = Lower(name);
  for (const char* k : kNames)
    if (n == k) return true;
  return false;
}

// A directory repeats few values for many attributes (objectClass, memberOf,
// group types, creation times): such values share one str. An attribute whose values seldom repeat
// stops looking, so unique values cost no table.
struct TValueCache {
  struct THash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  // The hit rate is judged from lookup 512 on. Once 4096 values are kept, new ones are still
  // converted but no longer stored, which bounds the memory per attribute.
  static constexpr uint32_t kTrial = 512, kMaxKept = 4096;
  std::unordered_map<std::string, PyRef, THash, std::equal_to<>> kept;
  uint32_t lookups = 0, hits = 0;
  bool on = true;

  // The str of Raw as Convert makes it (the text as sent without one).
  template <typename TConvert>
  PPyObject Get(std::string_view raw, TConvert convert) {
    if (on) {
      ++lookups;
      if (auto it = kept.find(raw); it != kept.end()) {
        ++hits;
        // The caller receives a reference of its own, as it does for a newly converted value, and
        // the table keeps the other.
        Py().Py_IncRef(it->second.get());
        return it->second.get();
      }
      // Fewer than one hit in eight ends the caching: at lookup 512, 63 hits make 504 and stop it,
      // while 64 make 512 and keep it. Nothing turns it on again for this attribute.
      if (lookups >= kTrial && hits * 8 < lookups) {
        on = false;
        kept.clear();
      }
    }
    PPyObject s = convert(raw);
    // Borrow adds the table's own reference, so the one returned below stays with the caller.
    if (on && kept.size() < kMaxKept) kept.emplace(std::string(raw), PyRef::Borrow(s));
    return s;
  }
};

// What the search learnt once about an attribute name.
struct TNameInfo {
  // The cache sits in the per-name record because the same raw bytes can read differently under
  // another attribute type. flags also depends on the search options, so a record must not be
  // shared between searches.
  std::string name, lower;
  PyRef key;
  int type = 0;
  ldap::TLdapStorage storage = ldap::atsAny;
  bool flags = false, multi = false;
  TValueCache values;
};

class TSearchAll final : public ldap::ILdapEntrySink {
 public:
  // root is borrowed: the caller must keep it alive as long as this object. Each Entry call turns
  // one directory entry into a dict and hangs it in root under the key or path that Place chooses.
  TSearchAll(uint32_t options, std::string field, PPyObject root)
      : o_(options), field_(std::move(field)), root_(root) {}

  bool Has(unsigned option) const { return (o_ >> option) & 1u; }

  bool Entry(const ldap::TLdapEntryView& e) override {
    // One str for the DN: the entry's objectName and its key.
    PyRef dn(Text(e.dn));
    PyRef entry(Checked(Py().PyDict_New()));
    // Key lends its reference and dn is still needed for Place, so the variant that takes nothing
    // over is used.
    if (!Has(roNoObjectName)) SetBorrowed(entry.get(), Key(objectNameKey_, "objectName"), dn.get());
    if (Has(roWithCanonicalName))
      Set(entry.get(), PyRef::Borrow(Key(canonicalNameKey_, "canonicalName")).release(),
          Text(ldap::CanonicalNameOfDn(e.dn)));
    PPyObject target = entry.get();
    PyRef members;
    // With field "*" the attributes sit beside objectName in the entry itself. With a name such as
    // "attributes" they go into a dict of their own, stored under that name once it is filled.
    if (field_ != "*") {
      members = PyRef(Checked(Py().PyDict_New()));
      target = members.get();
    }
    order_.clear();
    for (size_t i = 0; i < e.attributes.size(); ++i) order_.push_back(&NameAt(i, e.attributes[i].name));
    if (Has(roSortByName)) {
      // Positions are sorted rather than the names, so that order_[i] stays paired with the values
      // at e.attributes[i].
      index_.resize(order_.size());
      for (size_t i = 0; i < index_.size(); ++i) index_[i] = i;
      std::stable_sort(index_.begin(), index_.end(),
                       [&](size_t a, size_t b) { return order_[a]->lower < order_[b]->lower; });
      for (size_t i : index_) SetValue(target, *order_[i], e.attributes[i].values);
    } else {
      for (size_t i = 0; i < order_.size(); ++i) SetValue(target, *order_[i], e.attributes[i].values);
    }
    if (members) Set(entry.get(), PyRef::Borrow(Key(fieldKey_, field_)).release(), members.release());
    Place(e.dn, dn.get(), entry.get());
    return true;
  }

 private:
  static void SetBorrowed(PPyObject dict, PPyObject key, PPyObject value) {
    if (Py().PyDict_SetItem(dict, key, value) < 0) throw EPyErrorPending();
  }

  static PPyObject Key(PyRef& slot, std::string_view text) {
    // The text counts on the first call alone, so each slot must be used with one fixed text. The
    // returned reference is borrowed from the slot.
    if (!slot) slot = PyRef(Text(text));
    return slot.get();
  }

  // The attribute at position Pos: entries of a search mostly list the same
  // names in the same order, so the name seen there last is tried first.
  TNameInfo& NameAt(size_t pos, std::string_view name) {
    // The comparison is exact, so CN and cn get separate records and separate keys. When the hint
    // fails, the map is searched and the hint is replaced for the next entry.
    if (pos < hint_.size() && names_[hint_[pos]]->name == name) return *names_[hint_[pos]];
    size_t index = 0;
    if (auto it = byName_.find(name); it != byName_.end()) {
      index = it->second;
    } else {
      auto info = std::make_unique<TNameInfo>();
      info->name = name;
      info->lower = Lower(info->name);
      info->key = PyRef(Text(name));
      info->type = ldap::AttributeTypeOfName(name);
      info->storage = ldap::AttributeStorage(info->type);
      info->flags = FlagList(info->type);
      info->multi = KnownMultiValued(info->name);
      // Taken before the push, so it is the position the new record is about to get.
      index = names_.size();
      names_.push_back(std::move(info));
      byName_.emplace(std::string(name), index);
    }
    if (pos >= hint_.size()) hint_.resize(pos + 1, index);
    hint_[pos] = index;
    return *names_[index];
  }

  void SetValue(PPyObject target, TNameInfo& n, std::span<const std::string_view> values) {
    PyRef v(Value(n, values));
    SetBorrowed(target, n.key.get(), v.get());
  }

  void Place(std::string_view dnText, PPyObject dn, PPyObject entry) {
    // The first key option in enum order wins.
    if (Has(roObjectNameAtRoot)) return SetBorrowed(root_, dn, entry);
    const ldap::TDnPairs pairs = ldap::ParseDn(dnText);
    // A DN that yields no parts still gets its entry, under the DN as sent.
    if (pairs.empty()) return SetBorrowed(root_, dn, entry);
    // Two entries that yield the same key do not merge: the later one replaces the earlier.
    auto keyed = [&](const std::string& key) {
      PyRef k(Text(key));
      SetBorrowed(root_, k.get(), entry);
    };
    if (Has(roObjectNameWithoutDCAtRoot)) {
      // CN=Ann,OU=Staff,DC=corp,DC=example becomes CN=Ann,OU=Staff. Values are escaped again
      // because parsing gave them in plain form, and a comma inside one would look like a
      // separator.
      std::string key;
      for (const auto& [name, value] : pairs)
        if (Lower(name) != "dc") key += (key.empty() ? "" : ",") + name + "=" + ldap::EscapeDnValue(value);
      return keyed(key);
    }
    if (Has(roCanonicalNameAtRoot)) return keyed(ldap::CanonicalNameOfDn(dnText));
    // The value of the first RDN, whatever its type is: OU=Staff,DC=corp gives Staff.
    if (Has(roCommonNameAtRoot)) return keyed(pairs[0].second);
    // Nested by RDN from the top; an entry's members join its node.
    PPyObject node = root_;
    // Walking from the last RDN to the first puts CN=Ann,OU=Staff,DC=corp under DC=corp, then
    // OU=Staff, then CN=Ann. With roNoDCAtRoot the path starts at OU=Staff.
    for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
      if (Has(roNoDCAtRoot) && Lower(it->first) == "dc") continue;
      PyRef key(Text(it->first + "=" + ldap::EscapeDnValue(it->second)));
      PPyObject child = Py().PyDict_GetItemWithError(node, key.get());
      if (!child) {
        // A null result means either a missing key or an error, and this test tells them apart.
        if (Py().PyErr_Occurred()) throw EPyErrorPending();
        PyRef fresh(Checked(Py().PyDict_New()));
        // child remains valid after fresh is gone, because the parent dict holds a reference by
        // then.
        child = fresh.get();
        SetBorrowed(node, key.get(), child);
      }
      node = child;
    }
    // Reached when each part was a skipped dc. Without this the entry's members would be spread
    // over the root itself.
    if (node == root_) return SetBorrowed(root_, dn, entry);
    // Members are copied one by one, because the node may already hold children that arrived
    // before their parent entry. Replacing the node would lose them.
    Py_ssize_t pos = 0;
    PPyObject k = nullptr, v = nullptr;
    while (Py().PyDict_Next(entry, &pos, &k, &v)) SetBorrowed(node, k, v);
  }

  // A flag or type name, one str per name for the whole search.
  PPyObject FlagName(std::string_view name) {
    auto it = flagNames_.find(name);
    if (it == flagNames_.end()) it = flagNames_.emplace(std::string(name), PyRef(Text(name))).first;
    // Returns a new reference, which Append takes over, while the map keeps its own.
    Py().Py_IncRef(it->second.get());
    return it->second.get();
  }

  // For kEncryptionTypes, 24 is 0x18 and gives Aes128CtsHmacSha1 and Aes256CtsHmacSha1. A value of
  // 0 gives an empty list.
  PPyObject Names(uint32_t value, std::span<const TFlagName> table) {
    PyRef list(Checked(Py().PyList_New(0)));
    for (const auto& f : table)
      if (value & f.bit) Append(list.get(), FlagName(f.name));
    return list.release();
  }

  // Bit i stands for names[i], so 5 selects the first and third names. Directory bits must be
  // mapped to ordinals beforehand, and names may hold at most 32 entries for the shift to stay in
  // range.
  PPyObject OrdinalNames(uint32_t ordinals, std::span<const char* const> names) {
    PyRef list(Checked(Py().PyList_New(0)));
    for (size_t i = 0; i < names.size(); ++i)
      if (ordinals & (1u << i)) Append(list.get(), FlagName(ldap::WithoutPrefix(names[i])));
    return list.release();
  }

  static void Append(PPyObject list, PPyObject item) {
    PyRef i(item);
    if (Py().PyList_Append(list, i.get()) < 0) throw EPyErrorPending();
  }

  // The list of a flag value's names.
  PPyObject Flags(const TNameInfo& n, std::string_view raw) {
    // The directory sends these as signed decimal text, so the value is read wide and then cut to
    // 32 bits: -2147483646 becomes 0x80000002. The copy supplies the terminating zero that strtoll
    // needs. Text without a leading number counts as 0.
    const uint32_t v = static_cast<uint32_t>(std::strtoll(std::string(raw).c_str(), nullptr, 10));
    switch (n.storage) {
      case ldap::atsIntegerUserAccountControl:
        return OrdinalNames(ldap::UacBitsToOrdinals(v), ldap::UserAccountControlNames());
      case ldap::atsIntegerSystemFlags: return Names(v, kSystemFlags);
      case ldap::atsIntegerGroupType: return OrdinalNames(ldap::GroupBitsToOrdinals(v), ldap::GroupTypeNames());
      case ldap::atsIntegerAccountType: {
        PyRef list(Checked(Py().PyList_New(0)));
        for (const auto& t : kAccountTypes)
          if (t.value == v) Append(list.get(), FlagName(t.name));
        return list.release();
      }
      // Encryption types arrive here, since FlagList accepts no storage beyond the four above and
      // this one.
      default: return Names(v, kEncryptionTypes);
    }
  }

  // One value; flag attributes give the list of their names.
  PPyObject One(TNameInfo& n, std::string_view raw) {
    if (Has(roRawValues)) {
      // These kinds are encoded even when their bytes happen to form valid UTF-8, so a reader can
      // decode such an attribute the same way each time.
      const bool binary = n.storage == ldap::atsSid || n.storage == ldap::atsGuid ||
                          n.storage == ldap::atsSecurityDescriptor || n.storage == ldap::atsUnicodePwd;
      return binary || !ValidUtf8(raw) ? Text(ossl::Base64Encode(std::string(raw))) : n.values.Get(raw, Text);
    }
    if (n.flags) return Flags(n, raw);
    // Decided by the text alone, so an attribute of any type that holds exactly TRUE or FALSE
    // becomes a bool.
    if (!Has(roRawBoolean) && (raw == "TRUE" || raw == "FALSE")) return BooleanToPy(raw == "TRUE");
    switch (n.storage) {
      case ldap::atsSid:
      case ldap::atsGuid:
      case ldap::atsSecurityDescriptor:
      case ldap::atsFileTime:
      case ldap::atsTextTime:
        // Raw bytes suffice as the cache key, because the type is fixed for the record that owns
        // the cache.
        return n.values.Get(raw, [&](std::string_view r) { return Text(ldap::ReadableValue(n.type, r)); });
      // Every other kind reads as sent.
      default: return n.values.Get(raw, Text);
    }
  }

  // Asked once per name, when NameAt creates the record. roRawValues switches the name lists off
  // for all types, while the other raw options do so for one type each.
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

  PPyObject Value(TNameInfo& n, std::span<const std::string_view> values) {
    // A flag value already is the list of its names.
    if (values.size() == 1 && n.flags) return One(n, values[0]);
    // No values give an empty list, and so do several values a list of that length. A single value
    // is wrapped just when an option asks for it, so values[0] below exists.
    const bool list = Has(roAllValuesAsArray) || values.size() != 1 || (Has(roKnownValuesAsArray) && n.multi);
    if (!list) return One(n, values[0]);
    PyRef out(Checked(Py().PyList_New(static_cast<Py_ssize_t>(values.size()))));
    for (size_t i = 0; i < values.size(); ++i)
      if (Py().PyList_SetItem(out.get(), static_cast<Py_ssize_t>(i), One(n, values[i])) < 0)
        throw EPyErrorPending();
    return out.release();
  }

  uint32_t o_;
  std::string field_;
  PPyObject root_;
  PyRef objectNameKey_, canonicalNameKey_, fieldKey_;
  // Held by pointer so that records keep their address when the vector grows: order_ stores plain
  // pointers to them while NameAt may still add new names.
  std::vector<std::unique_ptr<TNameInfo>> names_;
  std::unordered_map<std::string, size_t, TValueCache::THash, std::equal_to<>> byName_;
  std::unordered_map<std::string, PyRef, TValueCache::THash, std::equal_to<>> flagNames_;
  // These scratch vectors live on between entries so that their memory is reused. hint_ also
  // carries its contents over, which is what makes the guess in NameAt work.
  std::vector<size_t> hint_, index_;
  std::vector<TNameInfo*> order_;
};

// The cyclic collector off while the result is built: each new list and dict
// would otherwise make it walk every container made so far, again and again.
// Nothing else runs Python meanwhile: the lock is held throughout. At the end
// the new containers join the oldest generation (freeze, then unfreeze, where
// nothing was frozen before), as the collector would have moved them after
// walking them twice; they are still walked by every full collection.
class TCollectorPause {
 public:
  TCollectorPause() {
    gc_ = PyRef(Py().PyImport_ImportModule("gc"));
    if (!gc_) throw EPyErrorPending();
    // If the program had already turned the collector off, paused_ stays false and the destructor
    // leaves it off.
    if (!Call("isenabled")) return;
    PyRef off(PyCallMethodNoArgs(gc_.get(), "disable"));
    if (!off) throw EPyErrorPending();
    paused_ = true;
    if (Py().PyObject_HasAttrString(gc_.get(), "get_freeze_count")) {
      PyRef n(PyCallMethodNoArgs(gc_.get(), "get_freeze_count"));
      if (!n) throw EPyErrorPending();
      // unfreeze empties the whole permanent generation, so it is used only when the program had
      // frozen nothing itself. Any other count skips both steps.
      promote_ = Py().PyLong_AsLongLong(n.get()) == 0;
    }
  }
  ~TCollectorPause() {
    if (!paused_) return;
    // An error on its way out stays as it was.
    PPyObject type = nullptr, value = nullptr, trace = nullptr;
    // Takes the pending error aside, since Python calls must not run with one set. PyErr_Restore
    // puts it back and takes over the three references.
    Py().PyErr_Fetch(&type, &value, &trace);
    // enable comes last, so no collection can start before the new containers have moved to the
    // oldest generation. Without promotion it is the one step that runs.
    for (const char* step : {"freeze", "unfreeze", "enable"}) {
      if (!promote_ && step[0] != 'e') continue;
      PyRef done(PyCallMethodNoArgs(gc_.get(), step));
      // A destructor must not throw, and the failed step must not hide the error that was fetched,
      // so its own error is dropped.
      if (!done) Py().PyErr_Clear();
    }
    Py().PyErr_Restore(type, value, trace);
  }
  TCollectorPause(const TCollectorPause&) = delete;
  TCollectorPause& operator=(const TCollectorPause&) = delete;

 private:
  bool Call(const char* name) {
    PyRef r(PyCallMethodNoArgs(gc_.get(), name));
    if (!r) throw EPyErrorPending();
    return Py().PyObject_IsTrue(r.get()) == 1;
  }

  PyRef gc_;
  bool paused_ = false, promote_ = false;
};

// A copy of Dict with its keys sorted, nested dicts too.
PPyObject Sorted(PPyObject dict) {
  // The values are borrowed from dict, which must stay alive and unchanged until the copy is done.
  std::vector<std::pair<std::string, PPyObject>> items;
  Py_ssize_t pos = 0;
  PPyObject k = nullptr, v = nullptr;
  while (Py().PyDict_Next(dict, &pos, &k, &v)) items.emplace_back(StringFromPy(k), v);
  // Compares the UTF-8 bytes of the keys, so capitals come before small letters: Zoe stands before
  // ann.
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  PyRef out(Checked(Py().PyDict_New()));
  for (const auto& [key, value] : items) {
    // The recursion follows nested dicts, such as the RDN tree. Lists are taken over as they are,
    // in the order the directory sent.
    if (PyHasTypeFlag(value, Py_TPFLAGS_DICT_SUBCLASS)) {
      Set(out.get(), Text(key), Sorted(value));
    } else {
      // PyDict_Next lent this value and Set takes a reference over, so one is added first.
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
        // The z codes accept None for base_dn and object_attribute_field, while filter must be a
        // str. The text after the colon is what Python puts in its argument errors.
        PyParseArgs(args, kwargs, (std::string("zs|OziO:") + kSignature).c_str(), kw, &base, &filter, &attrs, &field,
                    &maxCount, &optionList);
        uint32_t options = (1u << roAutoRange) | (1u << roObjectNameAtRoot) | (1u << roAllValuesAsArray);
        if (optionList && optionList != Py().Py_None) {
          // A given list replaces the defaults instead of adding to them, so an empty list
          // switches all options off.
          options = 0;
          for (int64_t o : Int64ArrayFromPy(optionList)) {
            // Negative numbers raise, while numbers from roCount up are ignored. The bound also
            // keeps the shift within 32 bits.
            if (o < 0) throw ERangeError("Range check error");
            if (o < roCount) options |= 1u << o;
          }
        }
        ldap::TLdapClient& c = C(self);
        const std::string baseDn = base && *base ? std::string(base) : c.DefaultDn();
        // Declared before the builder, which borrows it. The reference is held here, so an
        // exception during the search frees the unfinished dict.
        PyRef root(Checked(Py().PyDict_New()));
        TSearchAll builder(options, field && *field ? field : "*", root.get());
        bool ok = false;
        {
          // The inner block ends the pause right after the search, so the collector is back in its
          // former state before the result is sorted or returned.
          const TCollectorPause pause;
          ok = c.SearchPagedEach(baseDn, 2, filter, Utf8ArrayFromPy(attrs), builder.Has(roTypesOnly),
                                 builder.Has(roAutoRange), maxCount, builder);
        }
        if (!ok) return Checked(Py().PyList_New(0));
        // Sorted builds a second tree and root drops the first on return, while without sorting
        // the caller takes over root's reference directly.
        return builder.Has(roSortByName) ? Sorted(root.get()) : root.release();
      },
      kSignature, TPyErrorPolicy::MessageOnly());
}

}  // namespace zarn
