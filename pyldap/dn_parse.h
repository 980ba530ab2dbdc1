// Distinguished names split into (attribute name, value) pairs, and the escaping
// of values that enter DNs and search filters.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::ldap {

using TDnPairs = std::vector<std::pair<std::string, std::string>>;

// Splits at unescaped "," and each part at its first unescaped "="; names stay as
// written, values lose their escapes ("\xx" a byte, "\" before line breaks drops
// them, "\c" gives c). A part without "=" or without a value, or a final lone
// "\", gives no pairs at all; a final "," is allowed.
TDnPairs ParseDn(std::string_view dn);

// RFC 4515 filter value: "*", "(", ")", "\" and NUL as \2a \28 \29 \5c \00.
std::string EscapeFilterValue(std::string_view value);
// The same, keeping "*" as a wildcard.
std::string EscapeFilterValueKeepWildcard(std::string_view value);
// "corp.test/Users/x" of "CN=x,CN=Users,DC=corp,DC=test": the DC values joined
// by ".", then the other values from the top, each after "/".
std::string CanonicalNameOfDn(std::string_view dn);
// RFC 4514 attribute value of a DN.
std::string EscapeDnValue(std::string_view value);

}  // namespace zarn::ldap
