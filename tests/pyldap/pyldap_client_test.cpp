// PyLdapClient against a real slapd on 127.0.0.1: TLS checks that outside
// configuration cannot switch off, filter values that match only themselves,
// passwords never sent in clear, referrals listed but not followed.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_tcp_listener.h"
#include "tests/pyldap/slapd_fixture.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Each test gives Run a Python script and compares the lines it prints with a list, one entry to a
// line. A print added to a script therefore needs its entry at the same place in the list.
class PyLdapClientRows : public test::SlapdSuite {
 protected:
  // Runs Code in the built zarn-get; "$L", "$S" and "$CA" stand for the ports
  // and the CA file. Env adds to (or replaces) the scrubbed environment.
  static std::vector<std::string> Run(std::string code, std::map<std::string, std::string> env = {},
                                      const std::string& cwdFiles = "") {
    // Works on Run's own copy of the script. The search goes on behind the inserted value, so a
    // value that held its own key would not be replaced again without end.
    auto sub = [&](const std::string& key, const std::string& value) {
      for (size_t at = code.find(key); at != std::string::npos; at = code.find(key, at + value.size()))
        code.replace(at, key.size(), value);
    };
    // None of the keys is the start of another, so the order of the three does not matter. A new
    // key such as $SX would lose its first two characters to the $S pass.
    sub("$L", std::to_string(slapd->plainPort()));
    sub("$S", std::to_string(slapd->tlsPort()));
    sub("$CA", slapd->caFile());
    std::map<std::string, std::string> files;
    // Despite the plural name, the argument is the text of a single file, handed over as ldaprc,
    // the name libldap looks for in the current directory.
    if (!cwdFiles.empty()) files["ldaprc"] = cwdFiles;
    test::TPyRun run = test::RunPythonCode(code, env, files);
    // An exception that the script does not catch, a failed assert included, ends Python with a
    // non-zero status. EXPECT lets the caller's comparison run as well, so the lines printed up to
    // then are also reported.
    EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
    return run.lines;
  }
};

// Only defines admin(); each script that starts with this text calls it itself. The bind is
// asserted, so a refused login stops the script there with the server's reason instead of showing
// up later as empty results. The placeholders are filled in by Run. Callers wrap it in std::string
// because two C strings cannot be joined with a plus.
const char* kAdmin = "import pyldap as p\n"
                     "def admin():\n"
                     "    c = p.PyLdapClient(ldap_server_name='ldaps://127.0.0.1:$S', username='cn=admin,dc=corp,dc=test', "
                     "password='admin-pw', ca_certificates_file='$CA')\n"
                     "    assert c.bind(), c.result_string()\n"
                     "    return c\n";

// The lax setting arrives by several routes at once: files in HOME, an environment variable and a
// file in the working directory. ldapsearch runs first as a control: it has no CA file for the
// server's certificate, so its status 0 shows that the setting does switch checks off for a client
// that listens to it. Without that, the refusal below would prove little.
TEST_F(PyLdapClientRows, OutsideTlsConfigurationDoesNotTurnChecksOff) {
  test::TempDir home;
  // libldap reads both names in the home directory, so both are written.
  test::WriteFile(home / "ldaprc", "TLS_REQCERT never\n");
  test::WriteFile(home / ".ldaprc", "TLS_REQCERT never\n");
  const std::map<std::string, std::string> hostile = {{"HOME", home.path()}, {"LDAPTLS_REQCERT", "never"}};
  // The system's own tool is talked out of its checks by that configuration.
  test::ProcessResult tool = test::RunProgram(
      {"/usr/bin/ldapsearch", "-H", "ldaps://127.0.0.1:" + std::to_string(slapd->tlsPort()), "-x", "-b", "", "-s",
       "base"},
      {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path()}, {"LDAPTLS_REQCERT", "never"}}, "", home.path());
  EXPECT_EQ(tool.status, 0) << tool.err;
  // The first client has no CA file and must fail on the certificate. The second differs only in
  // naming the CA file and connects under the same environment, so the first failure was a matter
  // of trust and not of reach. Transmission 2 is what these tests see on an encrypted connection,
  // 1 on a plain one.
  EXPECT_EQ(Run("import pyldap as p\n"
                "c = p.PyLdapClient(ldap_server_name='ldaps://127.0.0.1:$S')\n"
                "print(c.connect([]), 'certificate verify failed' in c.tls_context.last_error, c.connected())\n"
                "c = p.PyLdapClient(ldap_server_name='ldaps://127.0.0.1:$S', ca_certificates_file='$CA')\n"
                "print(c.connect([]), c.tls_context.peer_subject, c.tls_context.enabled, c.transmission(), "
                "c.tls_context.cipher_name.startswith('TLS'))\n",
                hostile, "TLS_REQCERT never\n"),
            (std::vector<std::string>{"False True False", "True CN=127.0.0.1 True 2 True"}));
}

// An asterisk put into a filter as it stands would match any account, and
// "alice)(|(sAMAccountName=*" would close the term and add one of its own. Both must find nobody,
// which get_user_dn reports as ('', -1, ''). The Smith entry tests the opposite: its DN holds an
// escaped comma and parentheses, and must still be found as a member after escaping. The calls
// that expect a membership pass nested=False, so only direct members count.
TEST_F(PyLdapClientRows, FilterValuesMatchOnlyThemselves) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "print(c.get_user_dn(an='alice')[0])\n"
                "print(c.get_user_dn(an='*'), c.get_user_dn(an='alice)(|(sAMAccountName=*'), c.get_user_dn())\n"
                "print(c.get_authorized_user_groups(user_cn='*', check_for_groups=['admins']))\n"
                "print(c.get_is_member_of_group(r'cn=Smith\\, John (IT),ou=People,dc=corp,dc=test', 'admins', '', "
                "nested=False))\n"
                "print(c.get_is_member_of_group('*', 'admins', '', nested=False), "
                "c.get_is_member_of_group('cn=bob,ou=People,dc=corp,dc=test', '*', '', nested=False))\n"
                "print(c.get_authorized_user_groups('alice', ['admins'], group_nested=False), "
                "c.get_authorized_user_groups('alice', ['staff'], group_nested=False))\n"),
            (std::vector<std::string>{"cn=alice,ou=People,dc=corp,dc=test", "('', -1, '') ('', -1, '') ('', -1, '')",
                                      "[]", "True", "False False", "['admins'] []"}));
  // An empty result could have other causes, so the log is searched for the escaped characters as
  // the server received them.
  const std::string log = slapd->Log();
  for (const char* escaped : {"(sAMAccountName=\\2A)", "\\28", "\\29"}) {
    std::string lower = log;
    // Hex digits may be logged as \2a or \2A, so both sides are compared in lower case. The cast
    // is needed because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string want = escaped;
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_NE(lower.find(want), std::string::npos) << escaped;
  }
}

// bob is listed only with an empty unfilter_uac, so the default filter is what leaves him out. In
// match the asterisk works as a wildcard, giving alice for a*, while parentheses count as plain
// text, so "*)(x=*" finds nobody. Elsewhere an asterisk is literal: get_group_dn('*') is empty.
// The membership calls take groups by name or by DN, and the answer gives the name in either case:
// the DN of staff returns 'staff'.
TEST_F(PyLdapClientRows, UsersGroupsAndMemberships) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "a, b = 'cn=alice,ou=People,dc=corp,dc=test', 'cn=bob,ou=People,dc=corp,dc=test'\n"
                "print(c.get_users(), c.get_users(unfilter_uac=[]), c.get_users(match='a*'), "
                "c.get_users(match='*)(x=*'))\n"
                "print(c.get_groups(filter_uac=[p.gtSecurity]), c.get_groups(filter_uac=[8]))\n"
                "try:\n    c.get_groups(filter_uac=[-1])\nexcept Exception as e:\n    print(e)\n"
                "print(c.get_group_dn('admins'), repr(c.get_group_dn('*')))\n"
                "print(c.get_is_member_of_groups(a, '', ['admins', 'staff'], [], nested=False), "
                "c.get_is_member_of_groups(b, '', ['admins'], ['cn=admins,ou=Groups,dc=corp,dc=test'], nested=False), "
                "c.get_is_member_of_groups(b, '', [], ['cn=staff,ou=Groups,dc=corp,dc=test'], nested=False))\n"),
            (std::vector<std::string>{
                "['alice', 'jsmith'] ['alice', 'bob', 'jsmith'] ['alice'] []", "['admins'] ['admins', 'staff']",
                "Exception occured: Range check error", "cn=admins,ou=Groups,dc=corp,dc=test ''",
                "(True, ['admins']) (False, []) (True, ['staff'])"}));
}

// bob's client uses plain ldap and may not send his password: bind and both ways of changing it
// raise an error. With the password emptied, bind returns False with code 53, because a name
// without a password would otherwise count as an anonymous login that looks like a success.
// alice's client allows clear passwords explicitly and binds with transmission 1. The last client
// has no name at all, and its anonymous bind is accepted.
TEST_F(PyLdapClientRows, PasswordsAreNotSentInClear) {
  EXPECT_EQ(Run("import pyldap as p\n"
                "c = p.PyLdapClient(ldap_server_name='ldap://127.0.0.1:$L', username='cn=bob,ou=People,dc=corp,dc=test', "
                "password='bob-pw')\n"
                "try:\n    c.bind()\nexcept Exception as e:\n    print(e)\n"
                "try:\n    c.modify_password('cn=bob,ou=People,dc=corp,dc=test', 'bob-pw', 'x')\n"
                "except Exception as e:\n    print(e)\n"
                "try:\n    c.ext_modify_user_password('cn=bob,ou=People,dc=corp,dc=test', 'bob-pw', 'x')\n"
                "except Exception as e:\n    print(e)\n"
                "c.settings().password = ''\n"
                "print(c.bind(), c.result_code(), c.result_string())\n"
                "c = p.PyLdapClient(p.PyLdapClientSettings(target_host='127.0.0.1', target_port='$L', "
                "username='cn=alice,ou=People,dc=corp,dc=test', password='alice-pw', allow_unsafe_password_bin=True))\n"
                "print(c.bind(), c.bound(), c.transmission())\n"
                "print(c.modify_password('cn=alice,ou=People,dc=corp,dc=test', 'wrong', 'new'))\n"
                "a = p.PyLdapClient(ldap_server_name='127.0.0.1:$L')\n"
                "print(a.bind(), a.result_code())\n"),
            (std::vector<std::string>{"Exception occured: Password not sent over an unencrypted connection",
                                      "Password not sent over an unencrypted connection",
                                      "Password not sent over an unencrypted connection",
                                      "False 53 Server is unwilling to perform: Unauthenticated bind (name without "
                                      "password) refused",
                                      "True True 1", "False", "True 0"}));
  const std::string log = slapd->Log();
  // No bind of bob's reached the server, not even the one without a password. alice's line below
  // is the control: a bind in clear does get logged, so its absence here means that it was not
  // sent.
  EXPECT_EQ(log.find("BIND dn=\"cn=bob"), std::string::npos);
  EXPECT_NE(log.find("BIND dn=\"cn=alice"), std::string::npos);
}

// The search succeeds although part of the tree is referred elsewhere, and the address is handed
// to the caller as text. The target is a real listener on this machine, so a client that followed
// the referral would be counted as a connection.
TEST_F(PyLdapClientRows, ReferralsAreListedNotFollowed) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "print(c.search('dc=corp,dc=test', False, '(objectClass=*)', ['cn']), c.referals())\n"),
            (std::vector<std::string>{"True ['ldap://127.0.0.1:" + std::to_string(referralTarget->port()) +
                                      "/dc=x??sub']"}));
  EXPECT_EQ(referralTarget->Accepted(), 0);
}

// The steps build on each other and must keep their order: carol is added, compared, changed,
// given a new password, renamed to carol2 and deleted, so neither name is left behind. Python
// evaluates the arguments of print from left to right, so result_code() belongs to the call just
// before it: 5 is LDAP's "compare false" and 32 its "no such object". The new password is proved
// by a fresh client that binds with it, and an empty one is refused.
TEST_F(PyLdapClientRows, ChangesAndPasswords) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "dn = 'cn=carol,ou=People,dc=corp,dc=test'\n"
                "print(c.add(dn, [p.PyLdapAttribute('objectClass', ['user']), p.PyLdapAttribute('cn', ['carol']), "
                "p.PyLdapAttribute('sn', ['c']), p.PyLdapAttribute('sAMAccountName', ['carol']), "
                "p.PyLdapAttribute('userPassword', ['old-pw'])]))\n"
                "print(c.compare(dn, 'sn', 'c'), c.compare(dn, 'sn', 'd'), c.result_code())\n"
                "print(c.modify(dn, p.lmoReplace, p.PyLdapAttribute('sn', ['carolyn'])))\n"
                "r = c.search_first('ou=People,dc=corp,dc=test', '(sAMAccountName=carol)', ['sn'])\n"
                "print(repr(r), len(c.search_result()), c.seq() > 0)\n"
                "u = p.PyLdapClient(ldap_server_name='ldaps://127.0.0.1:$S', username=dn, password='old-pw', "
                "ca_certificates_file='$CA')\n"
                "print(u.bind(), u.ext_modify_user_password(dn, 'old-pw', 'new-pw'), u.ext_modify_user_password(dn, "
                "'new-pw', ''))\n"
                "n = p.PyLdapClient(ldap_server_name='ldaps://127.0.0.1:$S', username=dn, password='new-pw', "
                "ca_certificates_file='$CA')\n"
                "print(n.bind())\n"
                "print(c.modify_dn(dn, 'cn=carol2', '', True), c.delete('cn=carol2,ou=People,dc=corp,dc=test'), "
                "c.delete('cn=nobody,dc=corp,dc=test'), c.result_code())\n"
                "try:\n    c.add(dn, [5])\nexcept TypeError as e:\n    print('TypeError')\n"
                "try:\n    c.connect([3])\nexcept ValueError as e:\n    print('ValueError')\n"
                "print(repr(c), p.PyLdapClient().connected())\n"),
            (std::vector<std::string>{"True", "True False 5", "True",
                                      "{object_name : cn=carol,ou=People,dc=corp,dc=test, attributes : {sn : carolyn}} 1 True",
                                      "True True False", "True", "True True False 32", "TypeError", "ValueError",
                                      "Ldap Client from mormot2 by Brenvale IT False"}));
}

// The primary group id is the last part of the SID: S-1-5-21-1-2-3-1200 gives 1200. Members are
// filled in only with with_member=True; the second call for admins returns an empty list. An
// unknown group gives (False, -1), while staff raises an error, so callers have to handle both.
// Users can be looked up by account name, principal name or DN; an asterisk in either name, or no
// key at all, gives None.
TEST_F(PyLdapClientRows, GroupAndUserRecords) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "ok, g = c.get_group_info('admins', '', with_member=True, custom_attributes=['description'])\n"
                "o = g.ldap_object\n"
                "print(ok, o.distinguished_name, o.canonical_name, o.object_sid, g.primary_group_id, g.group_type, "
                "len(g.member), o.custom_names, o.custom_values)\n"
                "print(c.get_group_info('*', ''), c.get_group_info('', 'cn=staff,ou=Groups,dc=corp,dc=test')[1]"
                ".ldap_object.sAMAccountName, c.get_group_info('admins', '')[1].member)\n"
                "print(c.get_group_primary_id('admins', ''), c.get_group_primary_id('*', ''))\n"
                "try:\n    c.get_group_primary_id('staff', '')\nexcept Exception as e:\n    print(e)\n"
                "u = c.get_user_info(an='alice')\n"
                "print(u.ldap_object.distinguished_name, u.user_principal_name, u.user_account_control)\n"
                "print(c.get_user_info(upn='alice@corp.test').ldap_object.CN, "
                "c.get_user_info(dn='cn=bob,ou=People,dc=corp,dc=test').ldap_object.sAMAccountName, "
                "c.get_user_info(an='*'), c.get_user_info(upn='*@corp.test'), c.get_user_info())\n"),
            (std::vector<std::string>{
                "True cn=admins,ou=Groups,dc=corp,dc=test corp.test/Groups/admins S-1-5-21-1-2-3-1200 1200 [1, 6] 2 "
                "['description'] ['Administrators']",
                "(False, None) staff []", "(True, 1200) (False, -1)", "Exception occured: Range check error",
                "cn=alice,ou=People,dc=corp,dc=test alice@corp.test [8]", "alice bob None None None"}));
}

// A second pc1 is refused unless delete_if_present is set, which replaces it. The flag removes
// computers only: notpc still fails with "Already exists", and the listing of computers below does
// not contain it. Account names get a trailing $. The listing is sorted because its order would
// otherwise depend on the server. Four backslashes in the C++ text are two in Python's output and
// one in the DN itself, so the name reads evil\2Cou\3DGroups.
TEST_F(PyLdapClientRows, Computers) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "ou = 'ou=Computers,dc=corp,dc=test'\n"
                "print(c.add_computer(ou, 'pc1', 'Pc1-secret'), c.add_computer(ou, 'pc1'), "
                "c.add_computer(ou, 'pc1', delete_if_present=True))\n"
                "print(c.add_computer(ou, 'ws1', delete_if_present=True), c.add_computer(ou, 'notpc', "
                "delete_if_present=True))\n"
                "print(c.add_computer(ou, 'evil,ou=Groups'))\n"
                "print(sorted(c.search_all(ou, '(objectClass=computer)', ['sAMAccountName', 'userAccountControl'])."
                "items()))\n"
                "print(c.search_all('ou=Groups,dc=corp,dc=test', '(objectClass=computer)'))\n"
                "plain = p.PyLdapClient(ldap_server_name='ldap://127.0.0.1:$L', username='cn=admin,dc=corp,dc=test',"
                " password='admin-pw', ca_certificates_file='$CA')\n"
                "print(plain.connect([]), plain.add_computer(ou, 'pc2', 'pw'))\n"),
            (std::vector<std::string>{
                "(True, '') (False, 'Computer is already present') (True, '')",
                "(True, '') (False, 'Already exists')",
                "(True, '')",
                // The name stays one RDN value: the entry is below the given parent.
                "[('cn=evil\\\\2Cou\\\\3DGroups,ou=Computers,dc=corp,dc=test', {'objectName': "
                "'cn=evil\\\\2Cou\\\\3DGroups,ou=Computers,dc=corp,dc=test', 'sAMAccountName': "
                "['evil,ou=Groups$'], 'userAccountControl': ['WorkstationTrusted']}), "
                "('cn=pc1,ou=Computers,dc=corp,dc=test', {'objectName': 'cn=pc1,ou=Computers,dc=corp,dc=test', "
                "'sAMAccountName': ['pc1$'], 'userAccountControl': ['WorkstationTrusted']}), "
                "('cn=ws1,ou=Computers,dc=corp,dc=test', {'objectName': 'cn=ws1,ou=Computers,dc=corp,dc=test', "
                "'sAMAccountName': ['ws1$'], 'userAccountControl': ['WorkstationTrusted']})]",
                "{}",
                "True (False, 'Password not sent over an unencrypted connection')"}));
  // The plain connection works, but a computer with a password is refused on it. The refusal has
  // to come before the add, or an account without its password would be left in the directory.
  EXPECT_EQ(slapd->Log().find("ADD dn=\"CN=pc2"), std::string::npos);
}

// Leaving options out is not the same as passing an empty list. The default keys a flat result by
// DN, with values as lists and account flags as names; an empty list builds a tree along the DN,
// here starting at dc=test. roNoDCAtRoot removes the domain levels, so the tree starts at
// ou=People, and roRawUac keeps the number 512 in place of NormalAccount. An empty or None base is
// accepted. A base that does not exist gives [], while a search without matches gives {}, as the
// Computers test shows.
TEST_F(PyLdapClientRows, SearchAllLayouts) {
  EXPECT_EQ(Run(std::string(kAdmin) +
                "c = admin()\n"
                "b, f, a = 'ou=People,dc=corp,dc=test', '(sAMAccountName=alice)', ['cn', 'userAccountControl', "
                "'objectClass']\n"
                "print(c.search_all(b, f, a))\n"
                "print(c.search_all(b, f, a, options=[p.roCommonNameAtRoot, p.roNoObjectName, "
                "p.roKnownValuesAsArray]))\n"
                "print(c.search_all(b, f, a, 'attrs', options=[p.roNoDCAtRoot, p.roWithCanonicalName, "
                "p.roRawUac, p.roSortByName]))\n"
                "print(list(c.search_all('', f, ['cn'], options=[])))\n"
                "print(len(c.search_all(None, '(sAMAccountType=805306368)', ['cn'], max_count=2)), "
                "c.search_all('ou=Nowhere,dc=corp,dc=test', '(objectClass=*)'))\n"
                "try:\n    c.search_all(b, f, options=[-1])\nexcept Exception as e:\n    print(type(e).__name__, e)\n"),
            (std::vector<std::string>{
                "{'cn=alice,ou=People,dc=corp,dc=test': {'objectName': 'cn=alice,ou=People,dc=corp,dc=test', "
                "'objectClass': ['user'], 'cn': ['alice'], 'userAccountControl': ['NormalAccount']}}",
                "{'alice': {'objectClass': ['user'], 'cn': 'alice', 'userAccountControl': ['NormalAccount']}}",
                "{'ou=People': {'cn=alice': {'attrs': {'cn': 'alice', 'objectClass': 'user', 'userAccountControl': "
                "'512'}, 'canonicalName': 'corp.test/People/alice', 'objectName': "
                "'cn=alice,ou=People,dc=corp,dc=test'}}}",
                "['dc=test']", "2 []", "Exception Range check error"}));
}

// Neither SASL method can succeed here; what counts is how each one fails. Digest algorithm 1 is
// reported as unsupported through the result text, while 9 is not a valid choice and raises
// ValueError. Kerberos returns False with an empty user name and code 82 for want of credentials.
TEST_F(PyLdapClientRows, SaslBinds) {
  // Kerberos gets its own configuration and a ticket cache file that does not exist, so a ticket
  // held by whoever runs the tests cannot change the result.
  test::TempDir krb;
  test::WriteFile(krb / "krb5.conf", "[libdefaults]\n  default_realm = CORP.TEST\n");
  EXPECT_EQ(Run("import pyldap as p\n"
                "c = p.PyLdapClient(ldap_server_name='ldap://127.0.0.1:$L', username='sasl-user', password='x')\n"
                "print(c.bind_sasl_digest(1), c.bound(), c.result_string())\n"
                "try:\n    c.bind_sasl_digest(9)\nexcept ValueError as e:\n    print('ValueError')\n"
                "ok, user = c.bind_sasl_kerberos()\n"
                "print(ok, repr(user), c.bound(), c.result_code(), 'credentials' in c.result_string())\n",
                {{"KRB5_CONFIG", krb / "krb5.conf"}, {"KRB5CCNAME", "FILE:" + (krb / "no-cache")}}),
            (std::vector<std::string>{"False False Unknown authentication method: SASL digest algorithm not supported",
                                      "ValueError", "False '' False 82 True"}));
  // Both methods gave up inside the client, so the server saw no SASL request.
  EXPECT_EQ(slapd->Log().find("SASL"), std::string::npos);
}

}  // namespace
}  // namespace zarn
