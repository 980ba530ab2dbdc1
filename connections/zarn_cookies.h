// Cookies that servers set on a session, sent back to the host that set them.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace zarn {

struct TZarnCookie {
  std::string Name, Value, Expires, Domain, Path;
  bool Secure = false;
  bool HttpOnly = false;
  void Clear() { *this = TZarnCookie(); }
};
using TZarnCookieArray = std::vector<TZarnCookie>;

// The Set-Cookie lines of one answer; each cookie belongs to the URL's host.
TZarnCookieArray ParseSetCookieHeaders(const std::string& url, const std::string& headers);

// Thread-safe: request and poll threads share one manager.
class TZarnCookieManager {
 public:
  void SetCookiesFromHeaders(const std::string& url, const std::string& headers);
  // "Cookie: n=v" lines joined with CR LF; Secure cookies only for https.
  std::string GetCookieHeaders(const std::string& url);
  void PurgeExpired();
  void Clear();
  // Removes exactly the cookies GetCookieHeaders would send to that URL.
  void DeleteCookiesForUrl(const std::string& url);
  std::string AsJson();
  TZarnCookieArray Cookies();

 private:
  void PurgeExpiredLocked();
  std::mutex lock_;
  TZarnCookieArray cookies_;
};

// Unix seconds of an RFC 1123 date ("Sun, 06 Nov 1994 08:49:37 GMT"); -1 when unreadable.
int64_t ParseHttpDate(const std::string& text);

}  // namespace zarn
