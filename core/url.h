// The one reading of a URL: "scheme://[user[:password]@]host[:port][/path][?query][#fragment]".
// Every decision that protects a user (which host gets credentials, cookie scope,
// the TLS host name, a bearer's scope) comes from this reading, the same one the
// request is sent with.
//
// Rules, after the WHATWG URL tables where they matter here:
// - the scheme starts with a letter, then letters, digits, "+", "-", "."; lower-cased;
// - the authority ends at the first "/", "?" or "#"; a "\\" in it is refused (browsers
//   read it as "/", so the host would differ from theirs);
// - user info ends at the last "@"; the password starts at the first ":" in it; both
//   percent-decoded;
// - an IPv6 literal is "[" hex digits, ":" and "." "]" (no zone), kept without brackets;
// - another host is percent-decoded and lower-cased (ASCII), then refused when empty
//   or holding a control byte, a blank or one of # % / : < > ? @ [ \ ] ^ |;
// - the port is digits 1 to 65535 (none, or "host:", gives the scheme's default).
#pragma once

#include <string>
#include <string_view>

namespace zarn {

struct TUrl {
  std::string scheme;
  std::string user, password;
  bool hasUserInfo = false;
  std::string host;   // without brackets for IPv6
  bool ipv6 = false;
  int port = 0;       // written or the scheme's default (0: none known)
  bool portWritten = false;
  std::string path;   // without its leading "/", without the query; as written
  std::string query;  // as written
  // host, with brackets for IPv6.
  std::string HostForUrl() const;
};

// 443 for https and wss, 80 for http and ws, 21 for ftp, else 0.
int DefaultPortOf(std::string_view scheme);

// False when the text does not read by the rules above. With defaultScheme, a text
// without "://" reads as defaultScheme + "://" + text.
bool ParseUrl(std::string_view text, TUrl& out, std::string_view defaultScheme = {});

// "%XX" sequences decoded; others left as they are.
std::string PercentDecode(std::string_view text);

}  // namespace zarn
