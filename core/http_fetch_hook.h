// The HTTP fetch that core code (template helpers) uses without depending on the
// connections library: zarn_connections installs the transport at start-up.
// Until one is installed, HttpFetch raises EZarnException.
#pragma once

#include <functional>
#include <string>

#include "core/zarn_errors.h"

namespace zarn {

struct THttpFetchRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::string contentType;  // of the body
  std::string accept;
  bool verifyCert = true;
  int timeoutMs = 0;        // for the whole request; 0: the transport's default
  bool noProxy = false;
};

struct THttpFetchResponse {
  int status = 0;
  std::string contentType;
  std::string body;
};

using THttpFetchHook = std::function<THttpFetchResponse(const THttpFetchRequest&)>;

// Installs the transport (an empty hook restores the default, which raises).
void SetHttpFetchHook(THttpFetchHook hook);
// Runs the request through the installed transport; transport errors raise.
THttpFetchResponse HttpFetch(const THttpFetchRequest& request);

}  // namespace zarn
