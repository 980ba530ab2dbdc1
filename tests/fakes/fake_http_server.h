// A scripted HTTP(S) server on 127.0.0.1 for tests and benchmarks: answers per
// path (status, body, headers, delay, drop after N bytes, trickle, redirects),
// Range requests, and a request log readable as JSON at /__fake/log.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zarn::fakes {

// A CA, server certificates and a client certificate made with openssl at test time.
struct TestPki {
  std::string dir;
  std::string caCert, caKey;
  std::string serverCert, serverKey;        // SAN IP:127.0.0.1, DNS:localhost
  std::string wrongHostCert, wrongHostKey;  // SAN DNS:wrong.invalid only
  std::string selfSignedCert, selfSignedKey;
  std::string clientCert, clientKey;        // client key in clear
  std::string clientKeyEncrypted;           // the same key under kClientKeyPassword
  static constexpr const char* kClientKeyPassword = "test-pass";
  // Creates everything under dir (made when missing); raises std::runtime_error.
  static TestPki Create(const std::string& dir);
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string contentType = "application/octet-stream";
  int delayMs = 0;            // before answering
  int64_t dropAfter = -1;     // close the connection after this many body bytes
  int trickleBytes = 0;       // send this many bytes ...
  int trickleMs = 0;          // ... every this many ms
  int64_t patternSize = -1;   // body of PatternBytes instead of `body`
  std::string redirectTo;     // Location of a 302 (status set to 302 when 200)
  bool ignoreRange = false;   // answer a Range request with the whole body and 200
};

inline FakeAnswer Answer(int status, std::string body) {
  FakeAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

// Deterministic content of a pattern body.
void PatternBytes(int64_t offset, char* out, size_t size);

struct FakeRequest {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string Header(const std::string& name) const;  // "" when absent
  bool HasHeader(const std::string& name) const;
};

struct FakeTlsOptions {
  std::string certFile, keyFile;
  std::string clientCaFile;  // asks for and checks a client certificate
};

class FakeHttpServer {
 public:
  // Plain HTTP, or HTTPS with `tls`; listens at once on a free port of 127.0.0.1
  // (or of the address given, for tests across network namespaces).
  explicit FakeHttpServer(const FakeTlsOptions* tls = nullptr, const std::string& address = "127.0.0.1");
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // Answers for a path (exact, without query): each request takes the next one,
  // the last repeats. Unscripted paths answer 404.
  void Script(const std::string& path, std::vector<FakeAnswer> answers);
  void Script(const std::string& path, FakeAnswer answer) { Script(path, std::vector<FakeAnswer>{std::move(answer)}); }
  // Serves the files of a folder for unscripted paths.
  void ServeFolder(const std::string& dir);

  int Port() const { return port_; }
  std::string Url(const std::string& path) const;
  std::vector<FakeRequest> Log() const;
  void ClearLog();
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  std::string address_;
};

}  // namespace zarn::fakes
