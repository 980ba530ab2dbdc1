// bind_sasl_kerberos against slapd with a keytab from a throw-away krb5kdc: the
// bind with a user's tickets (a sealed layer counts as encrypted), and a clear
// failure without tickets.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_kdc.h"
#include "tests/fakes/fake_tcp_listener.h"
#include "tests/pyldap/slapd_fixture.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> RunWith(const std::string& code, const std::map<std::string, std::string>& extra) {
  test::TPyRun run = test::RunPythonCode(code, extra);
  EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  return run.lines;
}

TEST(PyLdapKrb5, KerberosBindWithTicketsAndWithout) {
  if (!fakes::FakeKdc::Available()) GTEST_SKIP() << "krb5kdc is not installed";
  fakes::FakeKdc kdc;
  kdc.AddUser("alice", "alice-krb");
  // The service name has to carry the same host as the client's URL and slapd's sasl-host, since
  // the ticket is asked for that name.
  const std::string keytab = kdc.AddService("ldap/127.0.0.1");
  test::FakeTcpListener referrals;
  test::TSlapdExtras extras;
  extras.conf = "sasl-host 127.0.0.1\nsasl-realm " + kdc.Realm() + "\n";
  extras.files = {{"ldap.keytab", keytab}, {"krb5.conf", kdc.ConfigFile()}};
  // The replay cache type "none" keeps the Kerberos library in slapd from writing a replay cache.
  extras.env = {{"KRB5_KTNAME", "FILE:$DIR/ldap.keytab"}, {"KRB5_CONFIG", "$DIR/krb5.conf"},
                {"KRB5RCACHETYPE", "none"}};
  test::TestSlapd kerberized(referrals.port(), extras);
  ASSERT_TRUE(kerberized.ok()) << kerberized.why();
  const std::string code = "import pyldap as p\n"
                           "c = p.PyLdapClient(ldap_server_name='ldap://127.0.0.1:" +
                           std::to_string(kerberized.plainPort()) +
                           "')\n"
                           "ok, user = c.bind_sasl_kerberos()\n"
                           "print(ok, user, c.bound(), c.transmission(), c.result_code(), c.supports('GSSAPI'))\n";
  std::map<std::string, std::string> env = kdc.Environment();
  // This run has to come before Kinit, as both runs share one environment and differ only in the
  // tickets. The user is empty, hence the two spaces after the first False. Code 82 is libldap's
  // local error: the bind failed in the client, without an answer from the server.
  EXPECT_EQ(RunWith(code, env), (std::vector<std::string>{"False  False 1 82 True"}));
  kdc.Kinit("alice", "alice-krb");
  // The same script now binds as alice, and transmission() goes from 1 to 2 although the URL is
  // plain ldap, because the SASL layer seals the traffic.
  EXPECT_EQ(RunWith(code, env), (std::vector<std::string>{"True alice@ZARN.TEST True 2 0 True"}));
}

}  // namespace
}  // namespace zarn
