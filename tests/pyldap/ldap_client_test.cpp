// The LDAP client in this process against the test slapd: the authorisation
// cache on the injectable clock, and StartTLS on a port of the test's choosing.
#include "pyldap/ldap_client.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "tests/fakes/fake_tcp_listener.h"
#include "tests/pyldap/slapd_fixture.h"

namespace zarn {
namespace {

using ldap::TStringArray;

class LdapClientInProcess : public test::SlapdSuite {
 protected:
  void TearDown() override { platform::SetClock(nullptr); }

  static std::unique_ptr<ldap::TLdapClient> Admin(int port, bool tls) {
    auto c = std::make_unique<ldap::TLdapClient>();
    c->settings->targetHost = "127.0.0.1";
    c->settings->targetPort = std::to_string(port);
    c->settings->tls = tls;
    c->settings->userName = "cn=admin,dc=corp,dc=test";
    c->settings->password = "admin-pw";
    c->tls->caCertificatesFile = slapd->caFile();
    return c;
  }
};

TEST_F(LdapClientInProcess, AuthorisationAnswersLiveNinetySecondsOfTheClock) {
  platform::FakeClock clock;
  platform::SetClock(&clock);
  auto c = Admin(slapd->tlsPort(), true);
  ASSERT_TRUE(c->Bind()) << c->ResultString();
  // slapd has no in-chain rule: direct membership only.
  c->check.nested = false;
  auto ask = [&](const TStringArray& groups) {
    c->check.groups = groups;
    return c->AuthorizedUserGroups("alice");
  };
  EXPECT_EQ(ask({"admins"}), TStringArray{"admins"});
  // Other allowed groups are another question, not the cached answer.
  EXPECT_EQ(ask({"staff"}), TStringArray{});
  ASSERT_TRUE(c->Modify("cn=admins,ou=Groups,dc=corp,dc=test", {{1, "member", {"cn=alice,ou=People,dc=corp,dc=test"}}}))
      << c->ResultString();
  EXPECT_EQ(ask({"admins"}), TStringArray{"admins"});
  clock.Advance(89'000);
  EXPECT_EQ(ask({"admins"}), TStringArray{"admins"});
  clock.Advance(2'000);
  EXPECT_EQ(ask({"admins"}), TStringArray{});
}

TEST_F(LdapClientInProcess, StartTlsOnThePlainPort) {
  auto c = Admin(slapd->plainPort(), true);
  c->startTlsPort = std::to_string(slapd->plainPort());
  ASSERT_TRUE(c->Connect(0, 0)) << c->ResultString();
  EXPECT_EQ(c->Transmission(), 2);
  EXPECT_TRUE(c->tls->enabled);
  EXPECT_EQ(c->tls->peerSubject, "CN=127.0.0.1");
  EXPECT_TRUE(c->Bind()) << c->ResultString();
  EXPECT_NE(slapd->Log().find("EXT oid=1.3.6.1.4.1.1466.20037"), std::string::npos);

  // A certificate the CA file does not vouch for stops StartTLS: nothing is bound.
  auto untrusted = Admin(slapd->plainPort(), true);
  untrusted->startTlsPort = c->startTlsPort;
  untrusted->tls->caCertificatesFile = "";  // the system bundle
  EXPECT_FALSE(untrusted->Connect(0, 0));
  EXPECT_FALSE(untrusted->Connected());
  EXPECT_NE(untrusted->tls->lastError.find("certificate verify failed"), std::string::npos)
      << untrusted->tls->lastError;
}

}  // namespace
}  // namespace zarn
