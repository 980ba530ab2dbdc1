// Negotiate log-on against a throw-away krb5kdc on 127.0.0.1: real tickets, a
// service keytab for the fake server, SPNEGO tokens checked by GSS-API.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/connections/server_fixture.h"
#include "tests/fakes/fake_kdc.h"

namespace zarn {
namespace {

using servertest::Connect;
using servertest::NewFake;

const char* kUserPassword = "kdc-user-secret";

class serverKerberos : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fakes::FakeKdc::Available()) GTEST_SKIP() << "krb5kdc, kdb5_util or kadmin.local not installed";
    kdc_ = std::make_unique<fakes::FakeKdc>();
    kdc_->UseInThisProcess();
    kdc_->AddUser("alice", kUserPassword);
    fake_ = NewFake();
    fakes::FakeMgmtUser alice;
    fake_->AddUser("alice", alice);
    fake_->Challenge("/api/v3/login", "Negotiate");
    fake_->AcceptKerberos(kdc_->AddService("HTTP/127.0.0.1"));
  }

  // The fake goes first, then the KDC, which puts the environment back.
  std::unique_ptr<fakes::FakeKdc> kdc_;
  std::shared_ptr<fakes::FakeMgmtServer> fake_;
};

TEST_F(serverKerberos, PasswordLogonGetsTicketsFromTheKdc) {
  auto s = Connect(*fake_, "alice");
  s->SetSpnDomain(kdc_->Realm());
  std::string error;
  ASSERT_TRUE(s->Login(zlmKerberos, error, false, kUserPassword)) << error;
  EXPECT_EQ(s->GetAuthMethod(), "kerberos");
  // An SPNEGO token (ASN.1 application tag 0), not a stub.
  EXPECT_EQ(fake_->Log().back().Header("Authorization").rfind("Negotiate YII", 0), 0u);

  auto wrong = Connect(*fake_, "alice");
  wrong->SetSpnDomain(kdc_->Realm());
  EXPECT_FALSE(wrong->Login(zlmKerberos, error, false, "not-the-password"));
  EXPECT_EQ(wrong->GetAuthenticated(), 0);
}

// The server must prove itself with GSS-API's final token (mutual authentication):
// without it, or with bytes that are no token, the log-on fails and says why.
TEST_F(serverKerberos, ServerWithoutItsFinalProofIsNotTrusted) {
  using Final = fakes::FakeMgmtServer::NegotiateFinal;
  for (Final final : {Final::Missing, Final::Garbage}) {
    fake_->SetNegotiateFinal(final);
    auto s = Connect(*fake_, "alice");
    s->SetSpnDomain(kdc_->Realm());
    std::string error;
    EXPECT_FALSE(s->Login(zlmKerberos, error, false, kUserPassword));
    EXPECT_EQ(error.rfind(final == Final::Missing ? "Negotiate: the server sent no final token"
                                                  : "Negotiate: the server's final token is not valid",
                          0),
              0u)
        << error;
    EXPECT_EQ(s->GetAuthenticated(), 0);
  }
}

TEST_F(serverKerberos, SessionLogonUsesTheTicketsOfTheLoggedOnUser) {
  auto s = Connect(*fake_, "alice");
  std::string error;
  // No tickets yet: the log-on fails and says so.
  EXPECT_FALSE(s->Login(zlmSessionKerberos, error));
  if (access("/usr/bin/kinit", X_OK) != 0) GTEST_SKIP() << "kinit not installed";
  kdc_->Kinit("alice", kUserPassword);
  // The realm comes from the host's mapping in krb5.conf: no SPN domain.
  ASSERT_TRUE(s->Login(zlmSessionKerberos, error)) << error;
  EXPECT_EQ(s->GetAuthMethod(), "kerberos");
}

TEST_F(serverKerberos, TicketsOfAnotherUserDoNotLogOnThisOne) {
  if (access("/usr/bin/kinit", X_OK) != 0) GTEST_SKIP() << "kinit not installed";
  kdc_->AddUser("mallory", kUserPassword);
  kdc_->Kinit("mallory", kUserPassword);
  auto s = Connect(*fake_, "alice");
  std::string error;
  EXPECT_FALSE(s->Login(zlmSessionKerberos, error));
}

}  // namespace
}  // namespace zarn
