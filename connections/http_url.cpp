/*
 * Splits URLs into THttpUrl, puts them together again and resolves Location values. file: URLs are
 * split here, and other schemes go through ParseUrl. Paths are kept without their leading "/",
 * which Target and ResolveLocation put back.
 */
#include "connections/http_url.h"

#include <cctype>

#include "core/names_dates.h"
#include "core/url.h"

namespace zarn {

namespace {
int DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}
}  // namespace

bool ParseHttpUrl(std::string_view url, THttpUrl& out) {
  out = {};
  size_t sep = url.find(':');
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string scheme;
  for (size_t i = 0; i < sep; ++i) scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(url[i]))));
  if (scheme == "file") {
    std::string_view rest = url.substr(sep + 1);
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    out.scheme = scheme;
    out.host = std::string(rest.substr(0, slash));
    out.path = PercentDecode(rest.substr(slash + 1));
    return true;
  }
  // Everything else through core's one reading of URLs.
  TUrl u;
  if (!ParseUrl(url, u)) return false;
  out.scheme = std::move(u.scheme);
  out.user = std::move(u.user);
  out.password = std::move(u.password);
  out.host = std::move(u.host);
  out.port = u.port;
  out.path = std::move(u.path);
  out.query = std::move(u.query);
  return true;
}

std::string THttpUrl::Origin() const {
  // An IPv6 host is stored bare, so its brackets return here: otherwise its colons would run into
  // the port's.
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  std::string o = scheme + "://" + h;
  if (port != DefaultPort(scheme)) o += ":" + std::to_string(port);
  return o;
}

std::string THttpUrl::Target() const {
  std::string t = "/" + path;
  if (!query.empty()) t += "?" + query;
  return t;
}

std::string THttpUrl::WithoutUserInfo() const { return Origin() + Target(); }

std::string ResolveLocation(const THttpUrl& base, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  size_t colon = location.find(':');
  size_t slash = location.find('/');
  // A colon before the first slash ends a scheme. In "/a:b" it belongs to the path.
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;  // "file:/x"
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location[0] == '/') return base.Origin() + location;
  // Base path "a/b/c" and location "d" give "/a/b/d"; base path "c" has no directory and gives
  // "/d".
  std::string dir = base.path;
  auto last = dir.rfind('/');
  dir = last == std::string::npos ? "" : dir.substr(0, last + 1);
  return base.Origin() + "/" + dir + location;
}

}  // namespace zarn
