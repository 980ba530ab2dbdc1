/*
 * Reads and writes the escapes of directory names and search filters, and turns a name into its
 * canonical path. ParseDn cuts the text while it is still escaped and only then lets Unescape
 * clean each value, so an escaped comma or equals sign does not split. CanonicalNameOfDn builds on
 * its pairs; the escaping functions stand alone and work byte by byte.
 */
#include "pyldap/dn_parse.h"

namespace zarn::ldap {

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Unescape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] != '\\' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    // Two hex digits win over a single escaped character: "\2C" is a comma byte, while after "\,"
    // or with only one digit left the next character is taken as it is.
    int hi = HexDigit(v[i + 1]), lo = i + 2 < v.size() ? HexDigit(v[i + 2]) : -1;
    if (hi >= 0 && lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (v[i + 1] == '\n' || v[i + 1] == '\r') {
      while (i + 1 < v.size() && (v[i + 1] == '\n' || v[i + 1] == '\r')) ++i;
    } else {
      out += v[++i];
    }
  }
  return out;
}

std::string Escape(std::string_view value, bool keepStar) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if ((c == '*' && !keepStar) || c == '(' || c == ')' || c == '\\' || c == '\0') {
      out += '\\';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

TDnPairs ParseDn(std::string_view dn) {
  TDnPairs out;
  size_t start = 0;
  while (start < dn.size()) {
    size_t eq = std::string_view::npos, end = start;
    for (; end < dn.size() && dn[end] != ','; ++end) {
      // Steps over the character after the backslash, so in "CN=a\,b" the comma stays part of the
      // value.
      if (dn[end] == '\\') {
        if (++end >= dn.size()) return {};  // a final lone backslash
      } else if (dn[end] == '=' && eq == std::string_view::npos) {
        eq = end;
      }
    }
    if (eq == std::string_view::npos || eq + 1 == end) return {};
    out.emplace_back(std::string(dn.substr(start, eq - start)), Unescape(dn.substr(eq + 1, end - eq - 1)));
    start = end + 1;
  }
  return out;
}

std::string EscapeFilterValue(std::string_view value) { return Escape(value, false); }
std::string EscapeFilterValueKeepWildcard(std::string_view value) { return Escape(value, true); }

std::string EscapeDnValue(std::string_view value) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    const bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == value.size() && c == ' ');
    if (c == '\0') {
      out += "\\00";
    } else if (edge || c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
               c == '=') {
      // None of these characters is a hex digit, so Unescape reads each back as itself and not as
      // the start of a byte.
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += '\\';
      out += kHex[static_cast<unsigned char>(c) >> 4];
      out += kHex[static_cast<unsigned char>(c) & 15];
    } else {
      out += c;
    }
  }
  return out;
}

std::string CanonicalNameOfDn(std::string_view dn) {
  auto isDc = [](const std::string& name) {
    return name.size() == 2 && (name[0] == 'd' || name[0] == 'D') && (name[1] == 'c' || name[1] == 'C');
  };
  // A DN that ParseDn refuses has no pairs and gives an empty text.
  const TDnPairs pairs = ParseDn(dn);
  std::string domain, path;
  for (const auto& [name, value] : pairs)
    if (isDc(name)) domain += (domain.empty() ? "" : ".") + value;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it)
    if (!isDc(it->first)) path += "/" + it->second;
  return domain + path;
}

}  // namespace zarn::ldap
