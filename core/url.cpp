/*
 * Reads a URL from left to right by cutting views: scheme, authority, then query and path, with
 * the authority split into user info, host and port. Fields are written as they are read, so after
 * a false result `out` may be partly filled and must not be used. User info and host are
 * percent-decoded, while path and query stay as written. HostForUrl puts back the brackets that
 * parsing takes off.
 */
#include "core/url.h"

#include <cstring>

namespace zarn {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  c = Lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The range test comes first because strchr would also find the closing NUL of its list. Bytes
// from 0x80 up pass, so UTF-8 host names are accepted.
bool ForbiddenHostByte(unsigned char c) {
  return c <= 0x20 || c == 0x7F || std::strchr("#%/:<>?@[\\]^|", c) != nullptr;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    // Both digits must lie inside the text, so "%4" at the end is copied as it is. "%2F" gives 2 *
    // 16 + 15 = 47, a slash; the result is not decoded again, so "%252F" ends as "%2F".
    if (text[i] == '%' && i + 2 < text.size() &&
        (hi = HexValue(text[i + 1])) >= 0 && (lo = HexValue(text[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

int DefaultPortOf(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return 0;
}

std::string TUrl::HostForUrl() const { return ipv6 ? "[" + host + "]" : host; }

bool ParseUrl(std::string_view text, TUrl& out, std::string_view defaultScheme) {
  // Clears what an earlier call left; `text` must therefore not be a view into the strings of
  // `out`.
  out = {};
  std::string_view rest;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) {
    if (defaultScheme.empty()) return false;
    // Taken as given, neither checked nor lower-cased, and DefaultPortOf compares lower-case
    // names.
    out.scheme = std::string(defaultScheme);
    rest = text;
  } else {
    if (sep == 0 || !IsAlpha(text[0])) return false;
    for (size_t i = 0; i < sep; ++i) {
      char c = text[i];
      if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
      out.scheme.push_back(Lower(c));
    }
    rest = text.substr(sep + 3);
  }
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (authority.find('\\') != std::string_view::npos) return false;
  // With the last "@" as the border, "u@x@h" gives user "u@x" and host "h".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    size_t colon = info.find(':');
    out.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(info.substr(colon + 1));
    out.hasUserInfo = true;
  }
  std::string_view port;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    // At least two characters must stand between the brackets: "[::]" has its close at 3 and just
    // passes.
    if (close == std::string_view::npos || close < 3) return false;
    std::string_view v6 = authority.substr(1, close - 1);
    if (v6.find(':') == std::string_view::npos) return false;
    for (char c : v6) {
      if (HexValue(c) < 0 && c != ':' && c != '.') return false;
      out.host.push_back(Lower(c));
    }
    out.ipv6 = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      port = after.substr(1);
    }
  } else {
    // In "a:b:80" the host part is "a:b", which the byte test refuses, so an IPv6 address without
    // brackets does not get through.
    size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    // Decoding comes before the byte test, so a separator written as "%2F" is refused like a plain
    // one.
    std::string decoded = PercentDecode(host);
    if (decoded.empty()) return false;
    for (char c : decoded) {
      if (ForbiddenHostByte(static_cast<unsigned char>(c))) return false;
      out.host.push_back(Lower(c));
    }
  }
  if (!port.empty()) {
    // Five digits give at most 99999, so the sum below cannot overflow.
    if (port.size() > 5) return false;
    int value = 0;
    for (char c : port) {
      if (!IsDigit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value < 1 || value > 65535) return false;
    out.port = value;
    out.portWritten = true;
  } else {
    out.port = DefaultPortOf(out.scheme);
  }
  // The fragment goes first; otherwise a "?" inside it would be taken for the start of a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Drops one slash only: "//a" leaves "/a".
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  out.path = std::string(rest);
  return true;
}

}  // namespace zarn
