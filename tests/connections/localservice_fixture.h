// Settings and certificates shared by the local service tests.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/zarn_settings.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"

namespace zarn::test {

// Points the agent settings at a fake service for one test and puts them back.
class LocalServiceSettings {
 public:
  explicit LocalServiceSettings(std::string dir) : publicDir(std::move(dir)) {
    TZarnSettings& s = ZarnSettings();
    port_ = s.ZarnservicePort;
    timeout_ = s.ZarnserviceTimeout;
    pollTimeout_ = s.ZarnservicePollTimeout;
    publicDir_ = s.PublicDir;
    disableTls_ = s.DisableTLS;
    authType_ = s.ServiceAuthType;
    ::mkdir(publicDir.c_str(), 0700);
    s.PublicDir = publicDir;
    s.DisableTLS = false;
    s.ZarnserviceTimeout = 10;
    s.ZarnservicePollTimeout = 30;
    s.ServiceAuthType = "";
  }
  ~LocalServiceSettings() {
    TZarnSettings& s = ZarnSettings();
    s.ZarnservicePort = port_;
    s.ZarnserviceTimeout = timeout_;
    s.ZarnservicePollTimeout = pollTimeout_;
    s.PublicDir = publicDir_;
    s.DisableTLS = disableTls_;
    s.ServiceAuthType = authType_;
  }
  LocalServiceSettings(const LocalServiceSettings&) = delete;
  LocalServiceSettings& operator=(const LocalServiceSettings&) = delete;
  void UsePort(int port) { ZarnSettings().ZarnservicePort = port; }

  const std::string publicDir;

 private:
  int32_t port_, timeout_, pollTimeout_;
  std::string publicDir_, authType_;
  bool disableTls_;
};

// One PKI per binary: key generation is the slow part.
inline const fakes::TestPki& SharedPki() {
  static TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

}  // namespace zarn::test
