// The pyldap module in the built zarn-get: Python code run as a separate process
// with a scrubbed environment and the Python home fixture, output lines compared.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_cldap.h"
#include "tests/fakes/fake_dns.h"
#include "tests/pyldap/slapd_fixture.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

using TRun = test::TPyRun;
using test::RunPythonCode;

TRun RunPy(const std::string& code, const std::map<std::string, std::string>& extraEnv = {},
           const std::map<std::string, std::string>& files = {}) {
  return RunPythonCode(code, extraEnv, files);
}

// Lines are compared as a whole list, so a missing, extra or reordered line fails. The status is
// checked apart from them, which catches a script that printed everything and then failed on exit.
void ExpectLines(const std::string& code, const std::vector<std::string>& want,
                 const std::map<std::string, std::string>& env = {},
                 const std::map<std::string, std::string>& files = {}) {
  TRun run = RunPy(code, env, files);
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.lines, want) << run.r.out << run.r.err;
}

TEST(PyLdapModule, Frame) {
  // The sum counts the module's integer constants; "type(v) is int" leaves out bools, which
  // isinstance would count. A constant added to or removed from the module changes the 270. The
  // list of classes follows the order in which they were added to the module, so that order is
  // pinned too.
  ExpectLines(
      "import os, pyldap as p\n"
      "print(sum(type(v) is int for v in vars(p).values()), p.lssWholeSubtree, p.lccTlsFirst, "
      "p.roAllValuesAsArray, p.leNoOperation, p.leConfidentalityRequired, p.uacUserUseAesKeys, "
      "p.lsfSaclSecurityInformation)\n"
      "import zarnlicences as z\n"
      "print(os.path.isfile(p.libpython_path()), p.libpython_path() == z.libpython_path(), "
      "type(p.sys_path()).__name__, p.__doc__)\n"
      "print([n for n in vars(p) if n.startswith('Py')])\n"
      "print(repr(p.PyLdapClientSettings()).startswith('<PyLdapClientSettings at '))\n",
      {"270 2 3 10 74 13 23 3", "True True list Module to represent ldap client from mormot2 as a python class",
       "['PyLdapAttribute', 'PyLdapResult', 'PyLdapResultList', 'PyLdapObject', 'PyLdapUser', 'PyLdapGroup', "
       "'PyNetTlsContext', 'PyLdapClientSettings', 'PyLdapClient']",
       "True"});
}

TEST(PyLdapModule, ParseDn) {
  ExpectLines(
      "import pyldap as p\n"
      "for t in ['CN=Staff,OU=Sites,DC=corp', r'CN=Smith\\2C John \\28IT\\29,DC=corp', '', 'CN=x,OU', 'CN=', "
      "'CN=a\\\\', r'CN=\\ff']:\n"
      "    print(p.parse_dn(t))\n"
      "print(len(p.parse_dn('CN=a,' * 100000)))\n"
      "try:\n    p.parse_dn(dn='x')\nexcept TypeError as e:\n    print('TypeError')\n",
      {"[('CN', 'Staff'), ('OU', 'Sites'), ('DC', 'corp')]", "[('CN', 'Smith, John (IT)'), ('DC', 'corp')]", "[]",
       "[]", "[]", "[]", "[('CN', '\\udcff')]", "100000", "TypeError"});
}

TEST(PyLdapModule, CldapDiscovery) {
  test::FakeCldap fake(test::NetlogonFields{}, {test::FakeCldap::Good});
  test::FakeDns::Script script;
  // The SRV name holds the site Lab, which is the client_site in the fake's CLDAP answer. The
  // lookup for a best controller therefore works in two steps: ask a listed controller for the
  // site, then ask DNS for that site's controllers.
  script.srv["_ldap._tcp.Lab._sites.corp.test"] = {{"site-dc.corp.test", 3268}};
  test::FakeDns dns(script);
  const std::string p = std::to_string(fake.port()), d = std::to_string(dns.port());
  // A port inside the address wins over the port argument: the second call passes '1' and still
  // reaches the fake. The best controller is the site's own, site-dc.corp.test:3268, not the
  // listed address that answered. An empty list, or a domain without SRV records, gives an empty
  // string and no exception.
  ExpectLines(
      "import pyldap as p\n"
      "i = p.cldap_get_domain_info('corp.test', '127.0.0.1', '" + p + "', 300)\n"
      "print(list(i))\n"
      "print(i['flags'], i['guid'], i['logon_type'], i['nt_version'], i['ip'], i['client_site'], i['host_name'])\n"
      "print(p.cldap_get_domain_info('corp.test', '127.0.0.1:" + p + "', '1', 300)['domain'])\n"
      "print(p.cldap_get_best_ldap_controller(['127.0.0.1:" + p + "'], 'corp.test', '127.0.0.1:" + d + "'))\n"
      "print(repr(p.cldap_get_best_ldap_controller([], 'corp.test')), repr(p.cldap_get_ldap_controller("
      "'none.test', '127.0.0.1:" + d + "', 200)))\n",
      {"['nt_version', 'logon_type', 'flags', 'guid', 'forest', 'domain', 'host_name', 'netbios_domain', "
       "'netbios_hostname', 'unk', 'user', 'ip', 'server_site', 'client_site']",
       "PDC,GC,LDAP,DS,KDC,TimeServer,Closest,Writable {00112233-4455-6677-8899-AABBCCDDEEFF} User 5 127.0.0.1 Lab "
       "dc1.corp.test",
       "corp.test", "site-dc.corp.test:3268", "'' ''"});
}

TEST(PyLdapModule, HostileCldapAnswers) {
  using M = test::FakeCldap;
  // The Python loop below runs once for each of these eight modes, so a mode added here needs a
  // larger range(8) and one more expected line.
  M fake(test::NetlogonFields{},
         {M::WrongId, M::OtherPort, M::Cut, M::PointerLoop, M::ForwardPointer, M::LongLabel, M::Opcode19,
          M::NoNetlogon},
         60);
  // Each bad answer has to end as None, and within 0.4 seconds for a time-out of 300 ms: an answer
  // that is turned down must not start the wait afresh. A negative time-out is refused with an
  // exception.
  ExpectLines(
      "import time, pyldap as p\n"
      "for n in range(8):\n"
      "    t = time.monotonic()\n"
      "    r = p.cldap_get_domain_info('corp.test', '127.0.0.1', '" + std::to_string(fake.port()) + "', 300)\n"
      "    print(r, time.monotonic() - t < 0.4)\n"
      "try:\n    p.cldap_get_domain_info('corp.test', '127.0.0.1', '1', -1)\n"
      "except Exception as e:\n    print(type(e).__name__, e)\n",
      {"None True", "None True", "None True", "None True", "None True", "None True", "None True", "None True",
       "Exception Range check error"});
}

TEST(PyLdapModule, HostileSiteName) {
  test::NetlogonFields evil;
  // The client builds the site name from the answer into the next SRV query, so a name with dots
  // in it could steer that query to other labels.
  evil.clientSite = "x._sites.evil.test";
  test::FakeCldap fake(evil, {test::FakeCldap::Good});
  test::FakeDns dns(test::FakeDns::Script{});
  const std::string listed = "127.0.0.1:" + std::to_string(fake.port());
  ExpectLines("import pyldap as p\nprint(p.cldap_get_best_ldap_controller(['" + listed + "'], 'corp.test', '127.0.0.1:" +
                  std::to_string(dns.port()) + "'))\n",
              {listed});
  // The returned address alone proves little: this DNS script is empty, so the client would fall
  // back to the listed controller even after asking for the bad name. The queries show that it
  // never asked.
  for (const auto& q : dns.Queries()) EXPECT_EQ(q.find("evil"), std::string::npos) << q;
}

TEST(PyLdapTypes, SettingsAndTls) {
  // Assigned values are converted to the field's own type: the port is kept as text, so 636 reads
  // back as '636', and the time-out as a number, so '1200' reads back as 1200. tls takes no text
  // at all. The keyword allow_unsafe_password_bin sets the field allow_unsafe_password_bind. In
  // PyNetTlsContext, repr masks a private password that is set and prints nothing for an empty
  // one, while reading the attribute gives the real value.
  ExpectLines(
      "import pyldap as p\n"
      "s = p.PyLdapClientSettings()\n"
      "print(repr(s.target_port), s.timeout, s.tls, s.keys()[-1], s['username'] == s.username)\n"
      "print(p.PyLdapClientSettings(allow_unsafe_password_bin=True)['allow_unsafe_password_bind'])\n"
      "s.timeout = '1200'; s['target_port'] = 636; s.username = 'bob'\n"
      "print(s.__dict__())\n"
      "try:\n    s.tls = 'yes'\nexcept TypeError:\n    print('TypeError')\n"
      "t = p.PyNetTlsContext(private_password='s3cret', with_peer_info=True)\n"
      "r = repr(t)\n"
      "print('private_password: ********' in r, 's3cret' in r, t.with_peer_info, t.private_password)\n"
      "print(repr(p.PyNetTlsContext()))\n"
      "t.last_error = 'x'; print(t.last_error, t.peer_info == '')\n"
      "print(p.PyNetTlsContext.__doc__.splitlines()[5])\n",
      {"'389' 5000 False allow_unsafe_password_bind True", "True",
       "{'target_host': '', 'target_port': '636', 'username': 'bob', 'password': '', 'kerberos_dn': '', "
       "'kerberos_spn': '', 'timeout': 1200, 'tls': False, 'allow_unsafe_password_bind': False}",
       "TypeError", "True False True s3cret",
       "{enabled: 0, ignore_certificate_errors: 0, with_peer_info: 0, allow_deprecated_tls: 0, "
       "client_certificate_authentification: 0, client_verify_one: 0, certificate_file: , private_key_file: , "
       "private_password: , ca_certificates_file: , cipher_list: , host_name_csv: , cipher_name: , peer_issuer: , "
       "peer_subject: , peer_info: , last_error: }",
       "x True",
       "            enabled (bool): set by TCrtSocket.OpenBind() method once TLS is established (output)"});
}

TEST(PyLdapTypes, ResultsAndViews) {
  // Assigning to values appends: ['a', 'b'] followed by ['c'] prints a, b, c. An attribute without
  // values, like sn here, is left out of a result's repr. The two containers treat a wrong item
  // differently: PyLdapResult raises, while PyLdapResultList drops the 5 and keeps two items.
  // Setting search_time is accepted but it still reads 0. The items taken out of the list must
  // outlive it, so they are printed after the list is emptied and deleted.
  ExpectLines(
      "import pyldap as p\n"
      "a = p.PyLdapAttribute('cn', ['a', 'b'])\n"
      "print(repr(a)); a.values = ['c']; print(repr(a))\n"
      "try:\n    a.name = 'x'\nexcept Exception as e:\n    print(e)\n"
      "try:\n    a.values = 'x'\nexcept Exception as e:\n    print(e)\n"
      "r1 = p.PyLdapResult('x', [])\nprint(repr(r1))\n"
      "r2 = p.PyLdapResult('CN=u', [a, p.PyLdapAttribute('sn', [])])\nprint(repr(r2))\n"
      "try:\n    p.PyLdapResult('y', [5])\nexcept Exception as e:\n    print(e)\n"
      "rl = p.PyLdapResultList([r1, 5, r2])\nprint(len(rl.items), rl.search_time)\n"
      "rl.search_time = 9; print(rl.search_time)\n"
      "it = rl.items; rl.items = []; del rl\nprint(repr(it[0]), repr(it[1].object_attributes[0]))\n"
      "try:\n    p.PyLdapResultList(5)\nexcept Exception as e:\n    print(e)\n"
      "sid = p.PyLdapAttribute('objectSid', [])\nprint(sid.type)\n",
      {"{cn : a, b}", "{cn : a, b, c}", "Exception occured: This setter does not exist.", "values must be a list",
       "{object_name : x, attributes : }", "{object_name : CN=u, attributes : {cn : a, b, c}}",
       "ERROR while creating PyLdapResult. result item is not a PyLdapAttribute", "2 0", "0",
       "{object_name : x, attributes : } {cn : a, b, c}", "items must be a list", "0"});
}

TEST(PyLdapTypes, DirectoryObjects) {
  // Flags are bit positions and don't all read back as given: from [33, 15, 23, 24], 33 returns as
  // 1 (33 - 32) and 24 is gone. An unknown key gives None instead of a KeyError. A time that was
  // never set reads as 1899-12-30, the zero of Delphi's date type. A range error raised by the
  // setter carries the prefix "Exception occured: ", the one from the constructor doesn't.
  const std::string code =
      "import pyldap as p\nfrom datetime import datetime\n"
      "u = p.PyLdapUser(user_account_control=[1, 8])\n"
      "print(u.user_account_control, u['user_account_control'], u['nothing'])\n"
      "print(repr(u).split('userAccountControl : ')[1].split(', ldap_object')[0])\n"
      "try:\n    u.user_account_control = [-1]\nexcept Exception as e:\n    print(e)\n"
      "u.user_account_control = [33, 15, 23, 24]; print(u.user_account_control)\n"
      "print(p.PyLdapUser().pwd_last_set == (1899, 12, 30, 0, 0, 0, 5, 364, -1))\n"
      "try:\n    p.PyLdapUser(member_of='x')\nexcept Exception as e:\n    print(repr(str(e)))\n"
      "try:\n    p.PyLdapUser(primary_group_id=-1)\nexcept Exception as e:\n    print(e)\n"
      "o = p.PyLdapObject(canonical_name='corp.test/Users/a', when_created=datetime(2024, 1, 31, 12, 0, 0), "
      "when_changed=datetime(2024, 2, 1, 8, 30, 5))\n"
      "print(repr(o))\n"
      "print(p.PyLdapUser(a_ldap_object=o).ldap_object.canonical_name, p.PyLdapGroup(a_ldap_object=o).ldap_object.when_created[:3])\n"
      "g = p.PyLdapGroup(group_type=[1, 6])\n"
      "print(g.group_type, repr(p.PyLdapGroup()).split(', ldap_object')[0])\n"
      "try:\n    o.when_created = 5\nexcept Exception as e:\n    print(e)\n";
  const std::vector<std::string> want = {
      "[1, 8] AccountDisable,NormalAccount None",
      "[USER_ACCOUNT_CONTROL_ACCOUNT_DISABLE, USER_ACCOUNT_CONTROL_NORMAL_ACCOUNT]",
      "Exception occured: Range check error",
      "[1, 15, 23]",
      "True",
      "'member_of and user_account_control must be a list. a_ldap_object must be a PyLdapObject '",
      "Range check error",
      "{sAMAccountName : , distinguishedName : , canonicalName : corp.test/Users/a, name : ,  CN : ,  description : , "
      " objectSid : ,  objectGUId : ,  whenCreated : 2024-01-31 12:00:00,  whenChanged : 2024-02-01 08:30:05,  "
      "customNames :  customValues : }",
      "corp.test/Users/a (2024, 1, 31)",
      "[1, 6] {Primary_group_id : 0, member : , group_type : []",
      "Exception occured: Value is not a datetime"};
  // The same lines are expected under two time zones and locales, so datetimes must pass through
  // without a shift to or from local time and print in a fixed format.
  ExpectLines(code, want, {{"TZ", "Asia/Tokyo"}, {"LANG", "fr_FR.UTF-8"}});
  ExpectLines(code, want, {{"TZ", "UTC"}, {"LANG", "C"}});
}

// The CLDAP answer names its own host and domain: taken only when they stay
// within what was asked (the SRV target itself, or a host inside the domain).
TEST(PyLdapModule, DiscoveryTrustsAnswersOnlyWithinTheDomain) {
  struct TRow {
    std::string claimedHost, claimedDomain, target, spn;
  };
  // target is the host that has to end up in the settings. In the first two rows the claimed host
  // lies outside corp.test, so the SRV target stays. evilcorp.test ends in the letters "corp.test"
  // but not in ".corp.test", so a bare suffix comparison would wrongly take it. dc2.corp.test is
  // inside the domain and replaces localhost, with Corp.Test compared without regard to case.
  // LOCALHOST equals the SRV target apart from case, so it is taken as spelled, whatever domain
  // comes with it.
  const TRow rows[] = {
      {"evil.example", "example", "dc1.corp.test", "LDAP/dc1.corp.test@CORP.TEST"},
      {"evil.example", "example", "localhost", "LDAP/localhost@CORP.TEST"},
      {"evilcorp.test", "corp.test", "localhost", "LDAP/localhost@CORP.TEST"},
      {"dc2.corp.test", "Corp.Test", "dc2.corp.test", "LDAP/dc2.corp.test@CORP.TEST"},
      {"LOCALHOST", "evil.example", "LOCALHOST", "LDAP/LOCALHOST@CORP.TEST"},
  };
  for (const TRow& row : rows) {
    test::NetlogonFields claim;
    claim.hostName = row.claimedHost;
    claim.domain = row.claimedDomain;
    test::FakeCldap cldap(claim, {test::FakeCldap::Good});
    test::FakeDns::Script script;
    // dc1.corp.test: its address from the same name server; localhost: from the system.
    const std::string srvTarget = row.target == "dc1.corp.test" ? "dc1.corp.test" : "localhost";
    // The SRV record carries the fake's CLDAP port, so the client's query arrives there, yet the
    // settings are expected to hold 389.
    script.srv["_ldap._tcp.corp.test"] = {{srvTarget, cldap.port()}};
    script.a["dc1.corp.test"] = "127.0.0.1";
    test::FakeDns dns(script);
    // The resolv.conf file sends the client's lookups to the fake name server. The SPN is built
    // from the chosen host and the upper-cased domain that was asked for, not the claimed one.
    ExpectLines("import pyldap as p\n"
                "c = p.PyLdapClient(domain_name='corp.test')\n"
                "s = c.settings()\n"
                "print(s.target_host, s.target_port, s.kerberos_spn)\n",
                {row.target + " 389 " + row.spn}, {},
                {{"p/resolv.conf", "nameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n"}});
    // Without this check, the rows that keep the SRV target would also pass if the client had
    // never sent a CLDAP query.
    EXPECT_FALSE(cldap.Domains().empty()) << row.claimedHost;
  }
  // When no controller can be found, the constructor itself raises, so no client with an empty
  // target host is handed out.
  ExpectLines("import pyldap as p\n"
              "try:\n    p.PyLdapClient(domain_name='none.test')\nexcept Exception as e:\n    print(e)\n",
              {"Unable to find a LDAP server for domain"}, {}, {{"p/resolv.conf", "nameserver 127.0.0.1:9\n"}});
}

}  // namespace
}  // namespace zarn
