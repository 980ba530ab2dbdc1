// URLs as the HTTP layer reads them: scheme, user info, host, port, path, query.
#pragma once

#include <string>
#include <string_view>

#include "core/url.h"

namespace zarn {

struct THttpUrl {
  std::string scheme;    // lower case
  std::string user, password;  // percent-decoded
  std::string host;      // without brackets for IPv6
  int port = 0;          // the scheme's default when none is written
  std::string path;      // without its leading "/", without the query
  std::string query;
  bool https() const { return scheme == "https"; }
  // "scheme://host[:port]" with the port only when it is not the scheme's default.
  std::string Origin() const;
  // "/" + path + ("?" + query).
  std::string Target() const;
  // The URL without user info.
  std::string WithoutUserInfo() const;
};

// Read by ParseUrl (core/url.h), so every layer sees the same host, port and user;
// false when it does not read. file: URLs parse with an empty host.
bool ParseHttpUrl(std::string_view url, THttpUrl& out);
// Resolves a Location value against the URL it came from.
std::string ResolveLocation(const THttpUrl& base, const std::string& location);

}  // namespace zarn
