// PyLdapObject, PyLdapUser and PyLdapGroup: records held by value.
#include <cmath>

#include "core/names_dates.h"
#include "platform/clock.h"
#include "pyldap/ldap_enums.h"
#include "pyldap/upyldap.h"

namespace zarn {

namespace {

using ldap::TLdapGroup;
using ldap::TLdapObject;
using ldap::TLdapUser;

// A null pointer counts as "not a list", so callers must test for an omitted argument themselves
// when omission is allowed. The type flag is set for list and its subclasses; a tuple fails the
// test even if its items would convert.
bool IsList(PPyObject o) { return o && PyHasTypeFlag(o, Py_TPFLAGS_LIST_SUBCLASS); }

// These three reach the C++ record inside a Python instance. static_cast checks nothing at run
// time, so each may be used only on instances of its own type. They return references, so
// assigning through them changes the instance itself.
TLdapObject& Obj(TPyNative& self) { return static_cast<TPyLdapObject&>(self).object; }
TLdapUser& User(TPyNative& self) { return static_cast<TPyLdapUser&>(self).user; }
TLdapGroup& Group(TPyNative& self) { return static_cast<TPyLdapGroup&>(self).group; }

// TDateTime counts in days, hence the division by 1440: an offset of 120 minutes adds 120 / 1440 =
// 0.0833 of a day, which is two hours. The milliseconds are divided as a double so that the
// fraction of a second isn't cut off.
TDateTime NowLocal() {
  const double unixSeconds = static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0;
  return UnixToDateTime(unixSeconds) + LocalTimeOffsetMinutes() / 1440.0;
}

// A list of ordinals as a set of at most Count elements (bit item mod 32).
uint32_t OrdinalSetFromPy(PPyObject list, unsigned count) {
  uint32_t set = 0;
  for (int64_t item : Int64ArrayFromPy(list)) {
    // C++ keeps the sign in a remainder: -1 % 32 is -1, which as unsigned would be a huge bit
    // number and be dropped silently below. The check turns it into an error instead.
    if (item < 0) throw ERangeError("Range check error");
    const unsigned bit = static_cast<unsigned>(item % 32);
    // With count 7, item 1 sets bit 1, item 33 sets bit 1 as well (33 mod 32), and item 39 gives
    // bit 7, which is dropped without an error. Duplicates merge.
    if (bit < count) set |= 1u << bit;
  }
  return set;
}

// Walks up from bit 0, so the list comes back ascending and without duplicates, whatever was
// assigned: [6, 1, 1] is stored as 66 (64 + 2) and read back as [1, 6].
PPyObject OrdinalSetToPy(uint32_t set) {
  std::vector<int64_t> ordinals;
  for (unsigned i = 0; i < 32; ++i)
    if (set & (1u << i)) ordinals.push_back(i);
  return Int64ArrayToPyList(ordinals);
}

// Accepts 0 to 4294967295, both ends included. Without the check the cast would wrap, and -1 would
// be stored as 4294967295.
uint32_t NonNegative(int64_t v) {
  if (v < 0 || v > 0xFFFFFFFFLL) throw ERangeError("Range check error");
  return static_cast<uint32_t>(v);
}

int64_t IntFromPy(PPyObject value) {
  long long v = Py().PyLong_AsLongLong(value);
  // -1 is both a legal value and the error return of PyLong_AsLongLong; only a pending Python
  // error tells them apart. That error is left pending, and EPyErrorPending just carries control
  // out.
  if (v == -1 && Py().PyErr_Occurred()) throw EPyErrorPending();
  return v;
}

// The position in the table is the ordinal of the flag, and its 24 entries match the limit of 24
// that SetupUser passes to OrdinalSetFromPy. The null entries at 15 and 23 hold the place of
// ordinals without a text. Removing the first would shift the names after it:
// KERBEROS_NOT_DELEGATED belongs to ordinal 16 only because entry 15 is there.
constexpr const char* kUserFlagTexts[] = {
    "USER_ACCOUNT_CONTROL_SCRIPT", "USER_ACCOUNT_CONTROL_ACCOUNT_DISABLE", "USER_ACCOUNT_CONTROL_HOME_DIR_REQUIRED",
    "USER_ACCOUNT_CONTROL_LOCKED_OUT", "USER_ACCOUNT_CONTROL_PASSWORD_NOT_REQUIRED",
    "USER_ACCOUNT_CONTROL_PASSWORD_CANNOT_CHANGE", "USER_ACCOUNT_CONTROL_PASSWORD_UNENCRYPTED",
    "USER_ACCOUNT_CONTROL_TEMP_DUPLICATE_ACCOUNT", "USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT",
    "USER_ACCOUNT_CONTROL_INTER_DOMAIN_TRUSTED", "USER_ACCOUNT_CONTROL_WORK_STATION_TRUSTED",
    "USER_ACCOUNT_CONTROL_SERVER_TRUSTED", "USER_ACCOUNT_CONTROL_PASSWORD_DONOT_EXPIRE",
    "USER_ACCOUNT_CONTROL_LOGON_ACCOUNT", "USER_ACCOUNT_CONTROL_SMARTCARD_REQUIRED", nullptr,
    "USER_ACCOUNT_CONTROL_KERBEROS_NOT_DELEGATED", "USER_ACCOUNT_CONTROL_KERBEROS_DES_ONLY",
    "USER_ACCOUNT_CONTROL_KERBEROS_REQUIRE_PRE_AUTH", "USER_ACCOUNT_CONTROL_PASSWORD_EXPIRED",
    "USER_ACCOUNT_CONTROL_KERBEROS_TRUSTED_TO_DELEGATE", "USER_ACCOUNT_CONTROL_KERBEROS_NO_PAC",
    "USER_ACCOUNT_CONTROL_PARTIAL_SECRETS_RODC", nullptr};
// Indexed by ordinal too, from 0 for BUILT_IN to 6 for SECURITY, so its length goes with the limit
// of 7 used for group_type in SetupGroup.
constexpr const char* kGroupFlagTexts[] = {"GROUP_TYPE_BUILT_IN",  "GROUP_TYPE_GLOBAL",    "GROUP_TYPE_DOMAIN_LOCAL",
                                           "GROUP_TYPE_UNIVERSAL", "GROUP_TYPE_APP_BASIC", "GROUP_TYPE_APP_QUERY",
                                           "GROUP_TYPE_SECURITY"};

// N comes from the table, so bits beyond its end are ignored, and a set bit with a null name
// prints nothing. With the group table, 66 (bits 1 and 6) gives "[GROUP_TYPE_GLOBAL,
// GROUP_TYPE_SECURITY]". A table must not exceed 32 entries, the width of the shifted value.
template <size_t N>
std::string FlagText(const char* const (&names)[N], uint32_t set) {
  std::string out;
  for (size_t i = 0; i < N; ++i)
    if ((set & (1u << i)) && names[i]) out += std::string(names[i]) + ", ";
  // Cuts the trailing comma and space. The test matters for an empty set, where size() - 2 would
  // wrap around to a huge length; the result is then "[]".
  if (!out.empty()) out.resize(out.size() - 2);
  return "[" + out + "]";
}

// Serves PyLdapObject's own repr and the ldap_object part of the user and group ones, so a change
// here shows in all three. Values go in without quoting, so the text is for reading, not for
// parsing back. Its labels aren't the Python attribute names: distinguishedName here is
// distinguished_name on the type.
std::string ObjectRepr(const TLdapObject& o) {
  return "{sAMAccountName : " + o.sAMAccountName + "," + " distinguishedName : " + o.distinguishedName + "," +
         " canonicalName : " + o.canonicalName + "," + " name : " + o.name + ", " + " CN : " + o.CN + ", " +
         " description : " + o.description + ", " + " objectSid : " + o.objectSid + ", " +
         " objectGUId : " + o.objectGUID + ", " + " whenCreated : " + DateTimeReprText(o.whenCreated) + ", " +
         " whenChanged : " + DateTimeReprText(o.whenChanged) + ", " + " customNames : " +
         JoinCommaSpace(o.customNames) + " customValues : " + JoinCommaSpace(o.customValues) + "}";
}

using TextField = std::string TLdapObject::*;

void SetupObject(TPythonType& t) {
  struct TText {
    const char* name;
    TextField field;
  };
  // Static because the init lambda below reads it long after SetupObject has returned. The order
  // must match the first eight names of kw, since one index links both: the third positional
  // argument lands in s[2] and goes to kTexts[2], canonicalName.
  static const TText kTexts[] = {{"sAMAccountName", &TLdapObject::sAMAccountName},
                                 {"distinguished_name", &TLdapObject::distinguishedName},
                                 {"canonical_name", &TLdapObject::canonicalName},
                                 {"name", &TLdapObject::name},
                                 {"CN", &TLdapObject::CN},
                                 {"description", &TLdapObject::description},
                                 {"object_sid", &TLdapObject::objectSid},
                                 {"object_guid", &TLdapObject::objectGUID}};
  for (const TText& f : kTexts) {
    // The lambdas outlive the loop, so they capture this copy of the member pointer by value; a
    // captured reference to it would dangle.
    TextField field = f.field;
    t.AddGetSet(
        f.name, [field](TPyNative& self) { return StringToPy(Obj(self).*field); },
        [field](TPyNative& self, PPyObject v) { Obj(self).*field = StringFromPy(v); });
  }
  t.AddGetSet(
      "when_created", [](TPyNative& self) { return DateTimeToPy(Obj(self).whenCreated); },
      [](TPyNative& self, PPyObject v) { Obj(self).whenCreated = DateTimeFromPy(v); }, " DateTime");
  t.AddGetSet(
      "when_changed", [](TPyNative& self) { return DateTimeToPy(Obj(self).whenChanged); },
      [](TPyNative& self, PPyObject v) { Obj(self).whenChanged = DateTimeFromPy(v); }, " DateTime");
  // The getter builds a Python list from the C++ strings, so appending to that list doesn't change
  // the record; a whole list has to be assigned. Nothing here ties the length of custom_names to
  // that of custom_values.
  t.AddGetSet(
      "custom_names", [](TPyNative& self) { return Utf8ArrayToPyList(Obj(self).customNames); },
      [](TPyNative& self, PPyObject v) { Obj(self).customNames = Utf8ArrayFromPy(v); });
  t.AddGetSet(
      "custom_values", [](TPyNative& self) { return Utf8ArrayToPyList(Obj(self).customValues); },
      [](TPyNative& self, PPyObject v) { Obj(self).customValues = Utf8ArrayFromPy(v); });
  t.SetInit([](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"sAMAccountName", "distinguished_name", "canonical_name", "name", "CN",
                                     "description", "object_sid", "object_guid", "when_created", "when_changed",
                                     "custom_names", "custom_values", nullptr};
    const char* s[8] = {};
    PPyObject created = nullptr, changed = nullptr, names = nullptr, values = nullptr;
    // What follows "|" is optional, and an omitted argument leaves its variable as initialised,
    // here null. "s" yields pointers into the Python strings, copied into o below; "O" yields
    // borrowed references, so nothing is released. The format letters, the names in kw and the
    // pointers must stay in step: eight texts, then four objects.
    PyParseArgs(args, kwargs,
                "|ssssssssOOOO:TPyLdapObject.__init__(self, sAMAccountName : str = \"\", distinguished_name : str "
                "= \"\", canonical_name : str = \"\", name : str = \"\", CN : str = \"\", description : str = \"\", "
                "object_sid : str = \"\", object_guid : str = \"\", when_created : DateTime = \"\", when_changed : "
                "DateTime = \"\", custom_names : List[str] = [], custom_values : List[str] = [])",
                kw, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6], &s[7], &created, &changed, &names, &values);
    // The record is filled aside and moved in last. If a date or list conversion throws, an
    // instance whose __init__ is called a second time keeps its former values.
    TLdapObject o;
    for (size_t i = 0; i < 8; ++i) o.*(kTexts[i].field) = s[i] ? s[i] : "";
    // The clock is read once, so that two omitted dates come out equal rather than a moment apart.
    const TDateTime now = NowLocal();
    o.whenCreated = created ? DateTimeFromPy(created) : now;
    o.whenChanged = changed ? DateTimeFromPy(changed) : now;
    if (names) o.customNames = Utf8ArrayFromPy(names);
    if (values) o.customValues = Utf8ArrayFromPy(values);
    Obj(self) = std::move(o);
  });
  t.SetRepr([](TPyNative& self) { return ObjectRepr(Obj(self)); });
}

using UserText = std::string TLdapUser::*;
using UserDate = TDateTime TLdapUser::*;

void SetupUser(TPythonType& t, TPythonType& objectType) {
  struct TText {
    const char* name;
    UserText field;
  };
  static const TText kTexts[] = {{"user_principal_name", &TLdapUser::userPrincipalName},
                                 {"display_name", &TLdapUser::displayName},
                                 {"mail", &TLdapUser::mail}};
  for (const TText& f : kTexts) {
    UserText field = f.field;
    t.AddGetSet(
        f.name, [field](TPyNative& self) { return StringToPy(User(self).*field); },
        [field](TPyNative& self, PPyObject v) { User(self).*field = StringFromPy(v); });
  }
  for (auto [name, field] : {std::pair<const char*, UserDate>{"pwd_last_set", &TLdapUser::pwdLastSet},
                             std::pair<const char*, UserDate>{"last_logon", &TLdapUser::lastLogon}}) {
    // As in SetupObject, the lambdas hold their own copy of the member pointer, because the list
    // the loop runs over is gone once it ends.
    t.AddGetSet(
        name, [field](TPyNative& self) { return DateTimeToPy(User(self).*field); },
        [field](TPyNative& self, PPyObject v) { User(self).*field = DateTimeFromPy(v); }, " DateTime");
  }
  t.AddGetSet(
      "member_of", [](TPyNative& self) { return Utf8ArrayToPyList(User(self).memberOf); },
      [](TPyNative& self, PPyObject v) { User(self).memberOf = Utf8ArrayFromPy(v); });
  t.AddGetSet(
      "user_account_control", [](TPyNative& self) { return OrdinalSetToPy(User(self).userAccountControl); },
      [](TPyNative& self, PPyObject v) {
        // Anything but a list leaves the flags as they were and raises nothing, whereas __init__
        // throws for it. The conversion ends before the assignment, so a negative item raises and
        // also leaves the old flags.
        if (IsList(v)) User(self).userAccountControl = OrdinalSetFromPy(v, 24);
      },
      " enum USER_ACCOUNT_CONTROL_*");
  t.AddGetSet(
      "primary_group_id",
      [](TPyNative& self) {
        // The 64-bit call covers the full range that NonNegative admits, up to 4294967295. A null
        // result means Python has already set the error.
        PPyObject v = Py().PyLong_FromLongLong(User(self).primaryGroupID);
        if (!v) throw EPyErrorPending();
        return v;
      },
      [](TPyNative& self, PPyObject v) { User(self).primaryGroupID = NonNegative(IntFromPy(v)); });
  // Both directions copy. Reading makes a new PyLdapObject, so user.ldap_object.name = "x" changes
  // only that temporary; to change the user, alter the copy and assign it back.
  t.AddGetSet(
      "ldap_object", [](TPyNative& self) { return NewPyLdapObject(User(self).object); },
      [&objectType](TPyNative& self, PPyObject v) {
        TPyNative* o = nullptr;
        // A value of another type leaves the stored object unchanged without an error.
        if (TryPyObjectOfType(v, objectType, o)) User(self).object = static_cast<TPyLdapObject*>(o)->object;
      });
  // Together with the item access below, keys() lets Python treat a user as a mapping: dict(user)
  // calls keys() and then looks up each name. A name added here needs its own branch there, or it
  // will yield None. ldap_object isn't among them.
  t.AddMethod(
      "keys",
      [](TPyNative&, PPyObject, PPyObject) {
        return StringArrayToPyList({"user_principal_name", "display_name", "mail", "pwd_last_set", "last_logon",
                                    "member_of", "user_account_control", "primary_group_id"});
      },
      "", TPyErrorPolicy::MessageOnly());
  t.SetGetItem([](TPyNative& self, PPyObject key) -> PPyObject {
    std::string k;
    if (!PyStrToUtf8(key, k)) {
      // A key that isn't usable text is treated like an unknown name. The error must be cleared
      // first, since Python doesn't accept a returned value while an error is pending.
      Py().PyErr_Clear();
      k.clear();
    }
    const TLdapUser& u = User(self);
    if (k == "user_principal_name") return StringToPy(u.userPrincipalName);
    if (k == "display_name") return StringToPy(u.displayName);
    if (k == "mail") return StringToPy(u.mail);
    if (k == "pwd_last_set") return DateTimeToPy(u.pwdLastSet);
    if (k == "last_logon") return DateTimeToPy(u.lastLogon);
    if (k == "member_of") return Utf8ArrayToPyList(u.memberOf);
    // Gives the flags as one comma-separated text, while the attribute of the same name gives a
    // list of ordinals.
    if (k == "user_account_control")
      return StringToPy(ldap::SetToText(ldap::UserAccountControlNames(), u.userAccountControl, ","));
    if (k == "primary_group_id") {
      PPyObject v = Py().PyLong_FromLongLong(u.primaryGroupID);
      if (!v) throw EPyErrorPending();
      return v;
    }
    // An unknown key yields None rather than a KeyError, so a misspelt name goes unnoticed. The
    // caller receives a reference of its own, hence the increment.
    Py().Py_IncRef(Py().Py_None);
    return Py().Py_None;
  });
  t.SetInit([&objectType](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"user_principal_name", "display_name", "mail", "pwd_last_set", "last_logon",
                                     "member_of", "user_account_control", "primary_group_id", "a_ldap_object",
                                     nullptr};
    const char *upn = nullptr, *display = nullptr, *mail = nullptr;
    PPyObject pwd = nullptr, logon = nullptr, memberOf = nullptr, uac = nullptr, object = nullptr;
    int primary = 0;
    PyParseArgs(args, kwargs,
                "|sssOOOOiO:TPyLdapUser.__init__(self, user_principal_name : str = \"\", display_name : str = "
                "\"\", mail : str = \"\", pwd_last_set : DateTime = \"\", last_logon : DateTime = \"\", member_of "
                ": List[str] = [], user_account_control : List[int] = [], primary_group_id : int = 0, "
                "a_ldap_object : LdapObject = None)",
                kw, &upn, &display, &mail, &pwd, &logon, &memberOf, &uac, &primary, &object);
    TPyNative* source = nullptr;
    // The type checks come before the conversions, so a wrong type raises this message and nothing
    // is built. source is filled by TryPyObjectOfType and stays null when a_ldap_object is
    // omitted.
    if ((memberOf && !IsList(memberOf)) || (uac && !IsList(uac)) ||
        (object && !TryPyObjectOfType(object, objectType, source)))
      throw Exception("member_of and user_account_control must be a list. a_ldap_object must be a PyLdapObject ");
    TLdapUser u;
    u.userPrincipalName = upn ? upn : "";
    u.displayName = display ? display : "";
    u.mail = mail ? mail : "";
    // Omitted dates arrive here as null. The clock isn't consulted, unlike in PyLdapObject, whose
    // omitted dates become the current time.
    u.pwdLastSet = PyToDateTimeOrZero(pwd);
    u.lastLogon = PyToDateTimeOrZero(logon);
    if (memberOf) u.memberOf = Utf8ArrayFromPy(memberOf);
    if (uac) u.userAccountControl = OrdinalSetFromPy(uac, 24);
    u.primaryGroupID = NonNegative(primary);
    // A copy, so later changes to the PyLdapObject passed in don't reach the user.
    if (source) u.object = static_cast<TPyLdapObject*>(source)->object;
    User(self) = std::move(u);
  });
  t.SetRepr([](TPyNative& self) {
    const TLdapUser& u = User(self);
    return "{Primary_group_id : " + std::to_string(u.primaryGroupID) + ", " + "member_of : " +
           JoinCommaSpace(u.memberOf) + ", " + "userPrincipalName : " + u.userPrincipalName + ", " +
           "displayName : " + u.displayName + ", " + "mail : " + u.mail + ", " +
           "pwd_last_set : " + DateTimeReprText(u.pwdLastSet) + ", " + "last_logon : " +
           DateTimeReprText(u.lastLogon) + ", " + "userAccountControl : " +
           FlagText(kUserFlagTexts, u.userAccountControl) + ", " + "ldap_object : " + ObjectRepr(u.object) + "}";
  });
}

// Built along the lines of SetupUser, with the same copying of ldap_object, but without keys() and
// item access: a group's fields are reached from Python as attributes only.
void SetupGroup(TPythonType& t, TPythonType& objectType) {
  t.AddGetSet(
      "primary_group_id",
      [](TPyNative& self) {
        PPyObject v = Py().PyLong_FromLongLong(Group(self).primaryGroupID);
        if (!v) throw EPyErrorPending();
        return v;
      },
      [](TPyNative& self, PPyObject v) { Group(self).primaryGroupID = NonNegative(IntFromPy(v)); });
  t.AddGetSet(
      "group_type", [](TPyNative& self) { return OrdinalSetToPy(Group(self).groupType); },
      [](TPyNative& self, PPyObject v) {
        // As with user_account_control, a value that isn't a list is ignored here but refused by
        // __init__.
        if (IsList(v)) Group(self).groupType = OrdinalSetFromPy(v, 7);
      },
      " enum GROUP_TYPE_*");
  t.AddGetSet(
      "member", [](TPyNative& self) { return Utf8ArrayToPyList(Group(self).member); },
      [](TPyNative& self, PPyObject v) { Group(self).member = Utf8ArrayFromPy(v); });
  t.AddGetSet(
      "ldap_object", [](TPyNative& self) { return NewPyLdapObject(Group(self).object); },
      [&objectType](TPyNative& self, PPyObject v) {
        TPyNative* o = nullptr;
        if (TryPyObjectOfType(v, objectType, o)) Group(self).object = static_cast<TPyLdapObject*>(o)->object;
      });
  t.SetInit([&objectType](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"primary_group_id", "group_type", "member", "a_ldap_object", nullptr};
    int primary = 0;
    PPyObject groupType = nullptr, member = nullptr, object = nullptr;
    PyParseArgs(args, kwargs,
                "|iOOO:TPyLdapGroup.__init__(self, primary_group_id : int = 0, group_type : List[int] = [], member "
                ": List[str] = [], a_ldap_object : LdapObject = None)",
                kw, &primary, &groupType, &member, &object);
    TPyNative* source = nullptr;
    if ((groupType && !IsList(groupType)) || (member && !IsList(member)) ||
        (object && !TryPyObjectOfType(object, objectType, source)))
      throw Exception("group_type, member must be list. a_ldap_object must be a PyLdapObject");
    // Filled aside like the user record, so a range error in primary_group_id or group_type leaves
    // the instance untouched.
    TLdapGroup g;
    g.primaryGroupID = NonNegative(primary);
    if (groupType) g.groupType = OrdinalSetFromPy(groupType, 7);
    if (member) g.member = Utf8ArrayFromPy(member);
    if (source) g.object = static_cast<TPyLdapObject*>(source)->object;
    Group(self) = std::move(g);
  });
  t.SetRepr([](TPyNative& self) {
    const TLdapGroup& g = Group(self);
    return "{Primary_group_id : " + std::to_string(g.primaryGroupID) + ", " + "member : " +
           JoinCommaSpace(g.member) + ", " + "group_type : " + FlagText(kGroupFlagTexts, g.groupType) + ", " +
           "ldap_object : " + ObjectRepr(g.object) + "}";
  });
}

}  // namespace

// The record is copied into the native half before the Python instance is made, and the unique_ptr
// hands ownership to NewInstance. The ldap_object getters of users and groups come through here,
// so each read costs a full copy.
PPyObject NewPyLdapObject(const TLdapObject& object) {
  auto n = std::make_unique<TPyLdapObject>();
  n->object = object;
  return PyLdapTypes().object.NewInstance(std::move(n));
}

PPyObject NewPyLdapUser(const TLdapUser& user) {
  auto n = std::make_unique<TPyLdapUser>();
  n->user = user;
  return PyLdapTypes().user.NewInstance(std::move(n));
}

PPyObject NewPyLdapGroup(const TLdapGroup& group) {
  auto n = std::make_unique<TPyLdapGroup>();
  n->group = group;
  return PyLdapTypes().group.NewInstance(std::move(n));
}

// The user and group lambdas keep a reference to types.object for their type checks, so types must
// stay alive and in place as long as Python can use these types.
void SetupPyLdapObjectTypes(TPyLdapTypes& types) {
  SetupObject(types.object);
  SetupUser(types.user, types.object);
  SetupGroup(types.group, types.object);
}

}  // namespace zarn
