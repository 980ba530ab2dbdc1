// A throw-away MIT krb5kdc on 127.0.0.1 with its own realm, database and keytabs,
// for Negotiate log-ons against a real KDC. Needs krb5kdc, kdb5_util and
// kadmin.local; Available() says whether they are installed.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn::fakes {

class FakeKdc {
 public:
  static bool Available();

  // Starts the KDC; throws std::runtime_error when it cannot.
  FakeKdc();
  ~FakeKdc();
  FakeKdc(const FakeKdc&) = delete;
  FakeKdc& operator=(const FakeKdc&) = delete;

  const std::string& Realm() const { return realm_; }
  // The krb5.conf clients must read (KRB5_CONFIG).
  std::string ConfigFile() const { return dir_ + "/krb5.conf"; }
  // A credential cache file for kinit and the default credentials (KRB5CCNAME).
  std::string CacheName() const { return "FILE:" + dir_ + "/ccache"; }

  void AddUser(const std::string& name, const std::string& password);
  // A service principal ("HTTP/127.0.0.1") with a random key; answers its keytab.
  std::string AddService(const std::string& principal);
  // Tickets for `name` into CacheName(), as a logged-on user would hold them.
  void Kinit(const std::string& name, const std::string& password);
  // Points this process's Kerberos library at the KDC (config, cache, no replay
  // cache) until the KDC stops, which puts the former values back.
  void UseInThisProcess();
  // The same settings for the environment of another process.
  std::map<std::string, std::string> Environment() const;

 private:
  void Stop();
  void Run(const std::vector<std::string>& args, const std::string& input = "") const;
  void Admin(const std::string& query) const;

  std::string dir_, realm_ = "ZARN.TEST";
  int port_ = 0;
  pid_t pid_ = -1;
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

}  // namespace zarn::fakes
