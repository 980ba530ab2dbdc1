// Shared set-up of the server connection tests: one test PKI per binary, a fake
// management server over TLS and a connection that trusts the test CA.
#pragma once

#include <memory>
#include <string>

#include "connections/server_session.h"
#include "connections/uzarnserverconnection.h"
#include "tests/fakes/fake_mgmt_server.h"
#include "tests/support/test_support.h"

namespace zarn::servertest {

inline const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

inline const char* kPassword = "test-password";

inline std::shared_ptr<TZarnServer> Connect(const fakes::FakeMgmtServer& fake, const std::string& user = "admin") {
  auto server = TZarnServer::Create();
  server->SetZarnServerURL(fake.Url());
  server->SetServerCABundle(Pki().caCert);
  if (!user.empty()) server->SetSessionUser(user);
  return server;
}

inline std::shared_ptr<fakes::FakeMgmtServer> NewFake(fakes::FakeMgmtOptions options = {}) {
  auto fake = std::make_shared<fakes::FakeMgmtServer>(Pki(), options);
  fakes::FakeMgmtUser admin;
  admin.password = kPassword;
  admin.acls = {{"admin", true}};
  fake->AddUser("admin", admin);
  return fake;
}

}  // namespace zarn::servertest
