/*
 * Looks up, adds, decodes and copies the attributes of directory results; an attribute's type
 * comes from its stored ordinal, or from its name when that is 0.
 */
#include "pyldap/ldap_records.h"

#include "pyldap/ad_codecs.h"
#include "platform/ascii_text.h"

namespace zarn::ldap {

int TLdapAttribute::EffectiveType() const { return knownType ? knownType : AttributeTypeOfName(name); }

TStringArray TLdapAttribute::ReadableValues() const {
  const int type = EffectiveType();
  TStringArray out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(ReadableValue(type, v));
  return out;
}

namespace {
}  // namespace

TLdapAttribute* TLdapResult::Find(const std::string& name) const {
  for (const auto& a : attributes)
    if (platform::SameAsciiNoCase(a->name, name)) return a.get();
  return nullptr;
}

TLdapAttribute& TLdapResult::Add(const std::string& name) {
  auto a = std::make_shared<TLdapAttribute>();
  a->name = name;
  a->knownType = AttributeTypeOfName(name);
  attributes.push_back(a);
  return *a;
}

PLdapResult CopyResult(const TLdapResult& source) {
  auto r = std::make_shared<TLdapResult>();
  r->objectName = source.objectName;
  for (const auto& a : source.attributes) {
    TLdapAttribute& copy = r->Add(a->name);
    // Add has already typed the copy by its name. The values are copied as strings, so later
    // changes to either result do not reach the other.
    copy.values = a->values;
  }
  return r;
}

}  // namespace zarn::ldap
