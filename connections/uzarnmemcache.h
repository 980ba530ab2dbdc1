// The local key/value cache: a server that keeps byte values in memory for the
// processes of this machine, over HTTP on 127.0.0.1 only, and its client.
//
// Protocol (any local program may speak it): "/?key=K" with POST (store the body),
// GET (read), HEAD (exists; renews), DELETE; "/login?user=U&secret=S" writes a token
// file into U's profile folder and answers its path. With the token check on (the
// default) every key request needs "Authorization: Bearer <token>". Every entry lives
// 86400 s after its last POST or HEAD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zarn {

inline constexpr const char* kMemcacheCountKey = "_#WMC_COUNT_";
inline constexpr const char* kMemcacheTokenFile = "memcachetoken";
inline constexpr int64_t kMemcacheLifetimeSeconds = 86400;

struct TZarnMemcacheServerOptions {
  std::string port = "11212";  // decimal 1-65535; "0" takes a free one (see Port())
  bool useTls = false;
  bool requireToken = true;
  size_t maxBodyBytes = size_t{64} << 20;
  int workers = 0;  // 0: logical processors + 1
};

class TZarnMemcacheServer {
 public:
  // Listening when it returns; raises EZarnException "Unable to start memcache server on
  // 127.0.0.1:<port>: <why>" otherwise.
  explicit TZarnMemcacheServer(const TZarnMemcacheServerOptions& options);
  ~TZarnMemcacheServer();
  TZarnMemcacheServer(const TZarnMemcacheServer&) = delete;
  TZarnMemcacheServer& operator=(const TZarnMemcacheServer&) = delete;

  int Port() const;
  // A token for user as the server's login hands out (for its own clients and tests).
  std::string SignToken(const std::string& user) const;
  // 0 when token passes; else 1 form, 2 header or algorithm, 3 signature, 4 payload.
  int VerifyToken(const std::string& token) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

struct TZarnMemcacheClientOptions {
  std::string port = "11212";
  bool useTls = false;
  int timeoutMs = 10000;
  bool authenticate = true;
};

// One connection, reopened when broken; for one thread at a time. No operation raises
// for network or HTTP failures: they end false, with the default or 0, and LastError.
class TZarnMemcacheClient {
 public:
  explicit TZarnMemcacheClient(const TZarnMemcacheClientOptions& options);
  ~TZarnMemcacheClient();
  TZarnMemcacheClient(const TZarnMemcacheClient&) = delete;
  TZarnMemcacheClient& operator=(const TZarnMemcacheClient&) = delete;

  bool SetValue(const std::string& key, const std::string& value, int64_t ttl);
  void GetValue(const std::string& key, const std::string& defaultValue, std::string& result);
  bool DeleteKey(const std::string& key);
  bool HasKey(const std::string& key);
  // Raises EZarnException "Invalid count "<body>"" when the server answers no number.
  int64_t Count();

  const std::string& LastError() const { return lastError_; }
  const std::string& Token() const { return token_; }

  struct Connection;

 private:
  struct Answer {
    int status = 0;
    std::string body;
  };
  bool Connect();
  bool Login();
  bool Request(const char* method, const std::string& query, const std::string* body, Answer& out);
  void DropConnection();

  TZarnMemcacheClientOptions options_;
  std::string token_;
  std::string lastError_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace zarn
