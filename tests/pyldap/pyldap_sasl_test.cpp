// bind_sasl_digest against slapd checking DIGEST-MD5 itself (the SASL name
// mapped to the directory's entry, whose password slapd holds): the right
// password binds over a plain connection, where no password crosses it, and gets
// a sealed layer; a wrong one is refused by the server.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_tcp_listener.h"
#include "tests/pyldap/slapd_fixture.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(PyLdapSasl, DigestMd5Bind) {
  // The client and slapd load the same SASL module.
  if (!std::filesystem::exists("/usr/lib/x86_64-linux-gnu/sasl2/libdigestmd5.so"))
    GTEST_SKIP() << "the DIGEST-MD5 SASL module is not installed";
  test::FakeTcpListener referrals;
  test::TSlapdExtras extras;
  extras.conf = "sasl-host 127.0.0.1\nsasl-realm ZARN\n"
                "authz-regexp \"uid=([^,]*),cn=[^,]*,cn=digest-md5,cn=auth\" \"cn=$1,ou=People,dc=corp,dc=test\"\n";
  test::TestSlapd server(referrals.port(), extras);
  ASSERT_TRUE(server.ok()) << server.why();
  const std::string code = "import pyldap as p\n"
                           "for pw in ('alice-pw', 'wrong'):\n"
                           "    c = p.PyLdapClient(ldap_server_name='ldap://127.0.0.1:" +
                           std::to_string(server.plainPort()) +
                           "', username='alice', password=pw)\n"
                           "    print(c.bind_sasl_digest(2), c.bound(), c.result_code(), c.transmission())\n";
  // libsasl2's DIGEST-MD5 module loads OpenSSL's legacy provider for its layer
  // and never releases it (about 16 kB a bind): not ours to report.
  const test::TPyRun run = test::RunPythonCode(code, {{"LSAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  EXPECT_EQ(run.lines, (std::vector<std::string>{"True True 0 2", "False False 49 1"})) << run.r.err;
  const std::string log = server.Log();
  EXPECT_NE(log.find("BIND dn=\"cn=alice,ou=people,dc=corp,dc=test\" mech=DIGEST-MD5"), std::string::npos) << log;
  // Nothing went as a simple bind.
  EXPECT_EQ(log.find("method=128"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarn
