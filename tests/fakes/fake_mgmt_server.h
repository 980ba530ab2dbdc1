// A fake management server over TLS on 127.0.0.1 for tests and benchmarks: log-on
// (password, one-time code, token, client certificate, Kerberos), temporary client
// certificates signed by the test CA, ping, scripted global configuration and
// ACLs, kept host actions, 401 challenges on demand, a static repository under
// zarn/ and scripted answers per path. Requests are logged (/__fake/log) and can be
// scripted over HTTP (/__fake/script).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_http_server.h"

namespace zarn::fakes {

struct FakeMgmtUser {
  std::string password;
  std::string otpCode;  // required when not empty
  std::vector<std::string> roles = {"admin"};
  nlohmann::ordered_json acls = nlohmann::ordered_json::object();
};

struct FakeMgmtRequest {
  std::string method, path, target;
  std::string body;        // kept up to 64 KiB
  int64_t bodySize = 0;
  std::string bodySha256;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string clientCertificateCN;  // CN of the verified client certificate
  int remotePort = 0;
  std::string Header(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

// A file received by upload_packages or upload_file (one per multipart part).
struct FakeMgmtUpload {
  std::string endpoint, fileName, partName;
  int64_t size = 0;
  std::string sha256;
};

struct FakeMgmtMerge {
  std::string oldPackageUuid, fileName, archive;
};

struct FakeMgmtOptions {
  bool requireClientCertificate = false;  // client-certificate mode: log-on by certificate only
  bool plainHttp = false;
  // More CAs whose client certificates verify (a PEM bundle), beside the PKI's CA.
  std::string clientCaFile;
};

class FakeMgmtServer {
 public:
  // Serves with the PKI's server certificate; the test CA signs client CSRs.
  FakeMgmtServer(const TestPki& pki, FakeMgmtOptions options = {});
  ~FakeMgmtServer();
  FakeMgmtServer(const FakeMgmtServer&) = delete;
  FakeMgmtServer& operator=(const FakeMgmtServer&) = delete;

  int Port() const;
  std::string Url() const;  // "https://127.0.0.1:<port>"
  std::string ServerUuid() const { return "6f0e0a10-0000-4000-8000-00000000fa4e"; }

  void AddUser(const std::string& name, FakeMgmtUser user);
  // A token that logs on `user`.
  void AddToken(const std::string& token, const std::string& user);
  void SetGlobalConfig(nlohmann::ordered_json config);
  void SetManagedHostsCount(int64_t count);
  // Answers for a path ("/api/v3/..."), taking precedence over the built-in routes.
  void Script(const std::string& path, std::vector<FakeAnswer> answers);
  void Script(const std::string& path, FakeAnswer answer) { Script(path, std::vector<FakeAnswer>{std::move(answer)}); }
  void ClearScript(const std::string& path);
  // 401 with this WWW-Authenticate until a request brings Basic credentials of a
  // known user (or, for "Negotiate", the token `negotiateToken`).
  void Challenge(const std::string& path, const std::string& wwwAuthenticate,
                 const std::string& negotiateToken = "");
  // Negotiate tokens are also checked through GSS-API with this service keytab: a
  // known user whose principal (before "@") is the log-on user then passes.
  void AcceptKerberos(const std::string& keytab);
  // What an authenticated Negotiate answer carries back in WWW-Authenticate: the
  // acceptor's final token (base64 of "stub-final" for the stub token of Challenge),
  // nothing, or bytes that are no token.
  enum class NegotiateFinal { Token, Missing, Garbage };
  void SetNegotiateFinal(NegotiateFinal final);
  // Files served below /zarn/ (GET and HEAD, with Range).
  void ServeRepository(const std::string& dir);

  std::vector<FakeMgmtRequest> Log() const;
  void ClearLog();
  // Distinct TCP connections seen so far.
  int ConnectionCount() const;
  // Host actions received by trigger_host_action, in order.
  std::vector<nlohmann::ordered_json> HostActions() const;
  std::vector<FakeMgmtUpload> Uploads() const;
  std::vector<FakeMgmtMerge> Merges() const;
  // Bodies of packages_delete and packages_delete_by_uuid, in order.
  std::vector<nlohmann::ordered_json> Deletions() const;
  // Archives served by get_stripped_package?package_uuid= and zarn-host/<uuid>.zarn.
  void SetStrippedPackage(const std::string& uuid, std::string archive);
  void SetHostPackage(const std::string& uuid, std::string archive);
  // Session cookies issued by log-ons.
  std::vector<std::string> IssuedSessions() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zarn::fakes
