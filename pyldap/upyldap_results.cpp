// PyLdapAttribute, PyLdapResult and PyLdapResultList.
#include "pyldap/upyldap.h"

namespace zarn {

namespace {

PPyObject NewList() {
  PPyObject l = Py().PyList_New(0);
  if (!l) throw EPyErrorPending();
  return l;
}

// Takes over the caller's reference to item: PyList_Append adds its own, and owned drops ours even
// when the append fails. Pass new references here, not borrowed ones.
void Append(PPyObject list, PPyObject item) {
  PyRef owned(item);
  if (Py().PyList_Append(list, owned.get()) < 0) throw EPyErrorPending();
}

// Subclasses of list pass, tuples and other sequences do not, and a null pointer gives false
// instead of being read.
bool IsList(PPyObject o) { return o && PyHasTypeFlag(o, Py_TPFLAGS_LIST_SUBCLASS); }

// Overload resolution picks this one for a plain TPyNative&, so accessors of a result must cast
// self to TPyLdapResult& first, or the object would be read as an attribute.
ldap::TLdapAttribute& Held(TPyNative& self) {
  auto& a = static_cast<TPyLdapAttribute&>(self);
  if (!a.attribute) throw Exception("no LDAP attribute");
  return *a.attribute;
}

ldap::TLdapResult& Held(TPyLdapResult& self) {
  if (!self.result) throw Exception("no LDAP result");
  return *self.result;
}

// An attribute cn whose one readable value is bob gives {cn : bob}. The braces mean the text is
// never empty, which LdapResultRepr relies on for its separators.
std::string AttributeParts(const ldap::TLdapAttribute& a) {
  return "{" + a.name + " : " + JoinCommaSpace(a.ReadableValues()) + "}";
}

void SetupAttribute(TPythonType& t) {
  t.SetInit([](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"name", "values", "attribute_type", nullptr};
    const char* name = nullptr;
    PPyObject values = nullptr;
    int type = 0;
    PyParseArgs(args, kwargs,
                "sO|i:TPyLdapAttribute.__init__(self, name: str, values: List[str], attribute_type: "
                "int=atUndefined)",
                kw, &name, &values, &type);
    if (!IsList(values)) throw Exception("values must be a list");
    // The record is filled before it is stored in self, so a failed conversion of values leaves an
    // earlier attribute untouched.
    auto a = std::make_shared<ldap::TLdapAttribute>();
    a->name = name;
    a->knownType = type;
    a->values = StringArrayFromPy(values);
    static_cast<TPyLdapAttribute&>(self).attribute = a;
  });
  t.AddGetSet(
      "name", [](TPyNative& self) { return StringToPy(Held(self).name); },
      [](TPyNative&, PPyObject) { throw Exception("This setter does not exist."); }, " The attribute name\n");
  t.AddGetSet(
      "values", [](TPyNative& self) { return StringArrayToPyList(Held(self).ReadableValues()); },
      [](TPyNative& self, PPyObject value) {
        if (!IsList(value)) ThrowPyException("values must be a list");
        ldap::TLdapAttribute& a = Held(self);
        for (auto& v : StringArrayFromPy(value)) a.values.push_back(std::move(v));
      },
      " The attribute values");
  t.AddGetSet(
      "type", [](TPyNative& self) { return IntegerToPy(Held(self).knownType); },
      [](TPyNative& self, PPyObject value) { Held(self).knownType = IntegerFromPy(value); },
      " The attribute values");
  t.SetRepr([](TPyNative& self) {
    auto& a = static_cast<TPyLdapAttribute&>(self);
    // The pointer is tested here rather than through Held, so printing an object that has no
    // attribute yet gives {} and does not raise.
    return a.attribute ? AttributeParts(*a.attribute) : std::string("{}");
  });
}

void SetupResult(TPythonType& t, TPythonType& attributeType) {
  // The handler runs at each later __init__ call, long after this function has returned, so
  // attributeType must outlive it at the same address.
  t.SetInit([&attributeType](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"object_name", "object_attributes", nullptr};
    const char* name = nullptr;
    PPyObject attrs = nullptr;
    PyParseArgs(args, kwargs,
                "sO:TPyLdapResult.__init__(self, object_name : str, object_attributes : List[LdapAttribute])", kw,
                &name, &attrs);
    if (attrs != Py().Py_None && !IsList(attrs)) throw Exception("object_attributes must be a list");
    auto& r = static_cast<TPyLdapResult&>(self);
    // A repeated __init__ starts a new record instead of clearing the old one, so holders of the
    // old pointer see no change.
    r.result = std::make_shared<ldap::TLdapResult>();
    r.result->objectName = name;
    if (attrs == Py().Py_None) return;
    const Py_ssize_t n = Py().PyList_Size(attrs);
    for (Py_ssize_t i = 0; i < n; ++i) {
      TPyNative* item = nullptr;
      // PyList_GetItem lends its reference, so nothing is released here. One element of another
      // type ends the construction with an error, while CopyItems skips such an element.
      if (!TryPyObjectOfType(Py().PyList_GetItem(attrs, i), attributeType, item))
        throw Exception("ERROR while creating PyLdapResult. result item is not a PyLdapAttribute");
      const auto& source = static_cast<TPyLdapAttribute*>(item)->attribute;
      // An attribute without a record or without values leaves no trace: a cn with one value and a
      // mail with none give a result holding just cn.
      if (!source || source->values.empty()) continue;
      r.result->Add(source->name).values = source->values;
    }
  });
  t.AddGetSet(
      "object_name", [](TPyNative& self) { return StringToPy(Held(static_cast<TPyLdapResult&>(self)).objectName); },
      [](TPyNative& self, PPyObject value) {
        std::string name = StringFromPy(value);
        ldap::TLdapResult& r = Held(static_cast<TPyLdapResult&>(self));
        if (r.objectName != name) r.objectName = std::move(name);
      },
      " Name of this LDAP object\n");
  t.AddGetSet(
      "object_attributes",
      [](TPyNative& self) {
        PyRef list(NewList());
        // Each attribute is copied before it is wrapped, so editing an element of the returned
        // list does not change this result.
        for (const auto& a : Held(static_cast<TPyLdapResult&>(self)).attributes)
          Append(list.get(), NewPyLdapAttribute(std::make_shared<ldap::TLdapAttribute>(*a)));
        return list.release();
      },
      nullptr, " Here is list of object attributes");
  t.SetRepr([](TPyNative& self) { return LdapResultRepr(static_cast<TPyLdapResult&>(self).result.get()); });
}

// Appends copies of the results found in items. Elements of another type or without a record are
// skipped, so the list can end up shorter: two results and one str give two records.
void CopyItems(ldap::TLdapResultList& list, PPyObject items, TPythonType& resultType) {
  const Py_ssize_t n = Py().PyList_Size(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    TPyNative* item = nullptr;
    if (!TryPyObjectOfType(Py().PyList_GetItem(items, i), resultType, item)) continue;
    const auto& source = static_cast<TPyLdapResult*>(item)->result;
    if (source) list.items.push_back(ldap::CopyResult(*source));
  }
}

void SetupResultList(TPythonType& t, TPythonType& resultType) {
  t.SetInit([&resultType](TPyNative& self, PPyObject args, PPyObject kwargs) {
    static const char* const kw[] = {"items", nullptr};
    PPyObject items = nullptr;
    PyParseArgs(args, kwargs, "O:TPyLdapResultList.__init__(self, items : List[LdapResult])", kw, &items);
    if (!IsList(items)) throw Exception("items must be a list");
    auto& l = static_cast<TPyLdapResultList&>(self);
    l.list = std::make_shared<ldap::TLdapResultList>();
    CopyItems(*l.list, items, resultType);
  });
  t.AddGetSet(
      "search_time",
      [](TPyNative& self) {
        PPyObject v = Py().PyLong_FromLongLong(static_cast<TPyLdapResultList&>(self).list->searchTimeUs);
        if (!v) throw EPyErrorPending();
        return v;
      },
      [](TPyNative&, PPyObject) {},
      " the time elapsed in microseconds on client side including command sending, receiving and result "
      "parsing");
  t.AddGetSet(
      "items",
      [](TPyNative& self) {
        PyRef list(NewList());
        // Unlike object_attributes, the wrapper shares the record itself, so setting object_name
        // on a returned element also renames the entry in this list.
        for (const auto& r : static_cast<TPyLdapResultList&>(self).list->items) Append(list.get(), NewPyLdapResult(r));
        return list.release();
      },
      [&resultType](TPyNative& self, PPyObject value) {
        if (!IsList(value)) return;
        // Entries handed out before keep their own records.
        auto fresh = std::make_shared<ldap::TLdapResultList>();
        auto& l = static_cast<TPyLdapResultList&>(self);
        // The time belongs to the search, not to the entries, so it is carried over to the
        // replacement list.
        fresh->searchTimeUs = l.list->searchTimeUs;
        CopyItems(*fresh, value, resultType);
        // Swapped in last: value may hold wrappers of this list's own records, and an error while
        // copying leaves the old list in place.
        l.list = fresh;
      },
      " access to the TLdapResult objects");
  t.SetRepr([](TPyNative& self) {
    std::string out = "[";
    bool first = true;
    for (const auto& r : static_cast<TPyLdapResultList&>(self).list->items) {
      if (!first) out += ", ";
      first = false;
      out += LdapResultRepr(r.get());
    }
    return out + "]";
  });
}

}  // namespace

std::string LdapResultRepr(const ldap::TLdapResult* result) {
  if (!result) return "{object_name : \"\", attributes : []}";
  std::string parts;
  for (const auto& a : result->attributes) {
    // Testing parts instead of an index works because each attribute adds at least its braces.
    if (!parts.empty()) parts += ", ";
    parts += AttributeParts(*a);
  }
  // An object CN=a with one attribute cn of value a prints as {object_name : CN=a, attributes :
  // {cn : a}}. A result without attributes shows nothing after the last colon, while a null one
  // shows [].
  return "{object_name : " + result->objectName + ", attributes : " + parts + "}";
}

// The wrapper shares the record with the caller. Pass a copy where Python must not change the
// original.
PPyObject NewPyLdapAttribute(ldap::PLdapAttribute attribute) {
  auto n = std::make_unique<TPyLdapAttribute>();
  n->attribute = std::move(attribute);
  return PyLdapTypes().attribute.NewInstance(std::move(n));
}

PPyObject NewPyLdapResult(ldap::PLdapResult result) {
  auto n = std::make_unique<TPyLdapResult>();
  n->result = std::move(result);
  return PyLdapTypes().result.NewInstance(std::move(n));
}

// Each container type is given the type its elements must have. The __init__ handlers keep
// references into types, so it must stay alive as long as such objects can be created.
void SetupPyLdapResultTypes(TPyLdapTypes& types) {
  SetupAttribute(types.attribute);
  SetupResult(types.result, types.attribute);
  SetupResultList(types.resultList, types.result);
}

}  // namespace zarn
