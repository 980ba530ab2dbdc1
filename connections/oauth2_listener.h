// The one-shot HTTP listener of an OAuth2 loopback redirect URI: it binds only
// the loopback (or resolved) addresses of the URI, never the wildcard, answers
// the first complete request with a page and hands back that request's query.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace zarn {

using TQueryParams = std::map<std::string, std::string>;

// Decoded parameters of a query ("+" is a space); the first of a repeated name wins.
TQueryParams ParseQueryParams(const std::string& query);

class TOAuth2CallbackListener {
 public:
  TOAuth2CallbackListener();
  // Stops serving and joins the serving thread.
  ~TOAuth2CallbackListener();
  TOAuth2CallbackListener(const TOAuth2CallbackListener&) = delete;
  TOAuth2CallbackListener& operator=(const TOAuth2CallbackListener&) = delete;

  // Binds and listens on the addresses of an http redirect URI: 127.0.0.1 for
  // "localhost", [::1] as written, another host only at the addresses it
  // resolves to. False with the reason when any address cannot be bound.
  bool Listen(const std::string& redirectUri, std::string& error);
  // Serves on a thread of its own from now on.
  void Start(const std::string& page);
  // Waits for the first request (answered with the page); true with its query.
  bool WaitRequest(std::chrono::steady_clock::time_point deadline, TQueryParams& params);
  // The port listened on (0 before Listen).
  uint16_t Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn
