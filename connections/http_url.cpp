#include "connections/http_url.h"

#include <cctype>

#include "core/names_dates.h"

namespace zarn {

namespace {
int DefaultPort(const std::string& scheme) {
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return 0;
}
}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool ParseHttpUrl(std::string_view url, THttpUrl& out) {
  out = {};
  size_t sep = url.find(':');
  if (sep == std::string_view::npos || sep == 0) return false;
  for (size_t i = 0; i < sep; ++i) {
    char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    out.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  std::string_view rest = url.substr(sep + 1);
  if (out.scheme == "file") {
    if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    out.host = std::string(rest.substr(0, slash));
    out.path = PercentDecode(rest.substr(slash + 1));
    return true;
  }
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    out.user = PercentDecode(info.substr(0, colon));
    if (colon != std::string_view::npos) out.password = PercentDecode(info.substr(colon + 1));
  }
  std::string_view host, port;
  if (!SplitHostPort(authority, false, host, port)) return false;
  if (!port.empty()) {
    if (port.size() > 5) return false;
    out.port = std::stoi(std::string(port));
    if (out.port <= 0 || out.port > 65535) return false;
  } else {
    out.port = DefaultPort(out.scheme);
  }
  for (char c : host) out.host.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  out.path = std::string(rest);
  return true;
}

std::string THttpUrl::Origin() const {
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
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash)) return location;  // "file:/x"
  if (location.rfind("//", 0) == 0) return base.scheme + ":" + location;
  if (!location.empty() && location[0] == '/') return base.Origin() + location;
  std::string dir = base.path;
  auto last = dir.rfind('/');
  dir = last == std::string::npos ? "" : dir.substr(0, last + 1);
  return base.Origin() + "/" + dir + location;
}

}  // namespace zarn
