/*
 * Keeps HTTP cookies in memory: Set-Cookie lines are parsed into records, stored, and turned back
 * into request header lines for the URLs they match. Parsing is a free function that touches no
 * shared state; the manager's list is shared and guarded by one mutex. Storing, building headers
 * and deleting by URL each purge expired entries first, whereas the JSON dump and the copy show
 * the list as it stands.
 */
#include "connections/zarn_cookies.h"

#include <openssl/crypto.h>

#include <cctype>
#include <ctime>

#include "connections/http_url.h"
#include "core/zarn_json.h"
#include "core/jynstrings.h"
#include "platform/c_runtime.h"
#include "platform/clock.h"

namespace zarn {

namespace {

std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool SameText(const std::string& a, const std::string& b) { return Upper(a) == Upper(b); }

// RFC 6265 path-match of the request path against the cookie path.
bool PathMatches(const std::string& cookiePath, const std::string& urlPath) {
  if (cookiePath.empty() || cookiePath == "/") return true;
  // The parsed URL path is treated as lacking its leading slash, so one is added before it is
  // compared with the cookie path.
  std::string req = Upper("/" + urlPath);
  std::string cp = Upper(cookiePath);
  if (req == cp) return true;
  // A prefix counts only at a segment boundary: "/api" covers "/api/v1" but not "/apiv2", while
  // "/api/" covers whatever follows it.
  if (req.size() > cp.size() && req.compare(0, cp.size(), cp) == 0)
    return cp.back() == '/' || req[cp.size()] == '/';
  return false;
}

bool Matches(const TZarnCookie& c, const THttpUrl& u) {
  if (!SameText(c.Domain, u.host)) return false;
  if (c.Secure && !u.https()) return false;
  return PathMatches(c.Path, u.path);
}

}  // namespace

// Gives seconds since the epoch, or -1 for an empty or unreadable date, which the purge takes as
// no expiry.
int64_t ParseHttpDate(const std::string& text) {
  if (text.empty()) return -1;
  std::tm tm{};
  if (!platform::ParseTimeText(text, "%a, %d %b %Y %H:%M:%S", tm) &&
      !platform::ParseTimeText(text, "%a, %d-%b-%Y %H:%M:%S", tm))  // the old Netscape form
    return -1;
  return static_cast<int64_t>(platform::UtcEpoch(tm));
}

TZarnCookieArray ParseSetCookieHeaders(const std::string& url, const std::string& headers) {
  TZarnCookieArray result;
  THttpUrl u;
  if (headers.empty() || !ParseHttpUrl(url, u) || u.host.empty()) return result;
  size_t pos = 0;
  // After a last line without a newline, pos becomes size + 1, which ends the loop.
  while (pos <= headers.size()) {
    size_t nl = headers.find('\n', pos);
    std::string line = headers.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? headers.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // 12 is the length of the prefix including its space, so the rest starts directly at the
    // cookie's name.
    if (line.size() < 12 || CompareStrCase(std::string_view(line).substr(0, 12), "SET-COOKIE: ", false) != 0) continue;
    std::string rest = line.substr(12);
    TZarnCookie c;
    size_t semi = rest.find(';');
    std::string pair = rest.substr(0, semi);
    // Only the first "=" splits the pair: "a=b=c" gives name "a" and value "b=c", and a pair
    // without one becomes a name with an empty value.
    size_t eq = pair.find('=');
    c.Name = pair.substr(0, eq);
    c.Value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    while (semi != std::string::npos) {
      size_t next = rest.find(';', semi + 1);
      std::string seg = rest.substr(semi + 1, next == std::string::npos ? std::string::npos : next - semi - 1);
      semi = next;
      size_t e = seg.find('=');
      std::string name = Upper(Trim(seg.substr(0, e)));
      std::string value = e == std::string::npos ? "" : seg.substr(e + 1);
      if (name == "DOMAIN") c.Domain = value;
      else if (name == "EXPIRES") c.Expires = value;
      else if (name == "PATH") c.Path = value;
      else if (name == "HTTPONLY") c.HttpOnly = true;
      else if (name == "SECURE") c.Secure = true;
    }
    c.Domain = u.host;  // a cookie belongs to the exact host that set it
    result.push_back(std::move(c));
  }
  return result;
}

// The caller must already hold lock_, since a std::mutex cannot be locked twice by one thread.
void TZarnCookieManager::PurgeExpiredLocked() {
  int64_t now = platform::CurrentClock().UnixMs() / 1000;
  // Going backwards keeps the indexes still to be visited valid after an erase.
  for (size_t i = cookies_.size(); i-- > 0;) {
    int64_t t = ParseHttpDate(cookies_[i].Expires);
    if (t > 0 && t < now) cookies_.erase(cookies_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

void TZarnCookieManager::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  // The values are wiped before their memory is released, with a call the optimiser does not drop.
  for (auto& c : cookies_) OPENSSL_cleanse(c.Value.data(), c.Value.size());
  cookies_.clear();
}

void TZarnCookieManager::PurgeExpired() {
  std::lock_guard g(lock_);
  PurgeExpiredLocked();
}

void TZarnCookieManager::SetCookiesFromHeaders(const std::string& url, const std::string& headers) {
  TZarnCookieArray parsed = ParseSetCookieHeaders(url, headers);
  std::lock_guard g(lock_);
  PurgeExpiredLocked();
  for (auto& c : parsed) {
    bool replaced = false;
    for (auto& old : cookies_) {
      // Domain, path and name together identify a cookie, so "sid" for "/" and "sid" for "/api"
      // are stored side by side. Only the name is case-sensitive.
      if (SameText(old.Domain, c.Domain) && SameText(old.Path, c.Path) && old.Name == c.Name) {
        old = c;
        replaced = true;
        break;
      }
    }
    if (!replaced) cookies_.push_back(std::move(c));
  }
  // A cookie set again with a past date is deleted at once.
  PurgeExpiredLocked();
}

// Writes one "Cookie:" line per match, separated by CRLF with none at the end; the result is empty
// when nothing matches or the URL cannot be parsed.
std::string TZarnCookieManager::GetCookieHeaders(const std::string& url) {
  THttpUrl u;
  if (!ParseHttpUrl(url, u)) return "";
  std::lock_guard g(lock_);
  PurgeExpiredLocked();
  std::string out;
  for (const auto& c : cookies_) {
    if (!Matches(c, u)) continue;
    if (!out.empty()) out += "\r\n";
    out += "Cookie: " + c.Name + "=" + c.Value;
  }
  return out;
}

void TZarnCookieManager::DeleteCookiesForUrl(const std::string& url) {
  THttpUrl u;
  if (!ParseHttpUrl(url, u)) return;
  std::lock_guard g(lock_);
  PurgeExpiredLocked();
  // The same match as for sending applies, so an http URL leaves Secure cookies in place.
  for (size_t i = cookies_.size(); i-- > 0;)
    if (Matches(cookies_[i], u)) cookies_.erase(cookies_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::string TZarnCookieManager::AsJson() {
  std::lock_guard g(lock_);
  Json doc = Json::object();
  for (const auto& c : cookies_) {
    // Entries are keyed by name alone, so of several cookies sharing a name the last one stored is
    // shown.
    doc[c.Name] = Json{{"Value", c.Value}, {"Expires", c.Expires}, {"Domain", c.Domain},
                       {"Path", c.Path},   {"Secure", c.Secure},   {"HttpOnly", c.HttpOnly}};
  }
  return doc.dump();
}

TZarnCookieArray TZarnCookieManager::Cookies() {
  std::lock_guard g(lock_);
  // The copy is made while the lock is held, so callers can read it freely afterwards.
  return cookies_;
}

}  // namespace zarn
