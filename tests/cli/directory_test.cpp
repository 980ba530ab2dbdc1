// The directory, identity-provider, update-installation and cache words of
// zarn-get, each run as its own process against fakes started by the test.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/cli_rows.h"
#include "tests/fakes/fake_cldap.h"
#include "tests/fakes/fake_dns.h"
#include "tests/fakes/fake_idp.h"
#include "core/json_utils.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using fakes::FakeIdp;
using ojson = nlohmann::ordered_json;
using test::CliRow;
using test::Words;

// The key material is made on the first call and then shared by the provider, the directory server
// and the trust store of the rows, so one CA vouches for them. The folder is declared before the
// PKI because statics are destroyed in reverse order, which keeps the files in place while the PKI
// object exists.
const fakes::TestPki& Pki() {
  static test::TempDir dir;
  static fakes::TestPki pki = fakes::TestPki::Create(dir / "pki");
  return pki;
}

// OpenSSL's base64 turned url-safe, apart from the tool's own encoder.
std::string ExpectedChallenge(const std::string& verifier) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), d);
  // A digest of 32 bytes encodes to 44 characters, and EVP_EncodeBlock writes a zero byte after
  // them, so 64 leaves enough room.
  std::string out(64, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), d, sizeof d);
  // The returned length leaves out the final zero byte. Cutting to it gives 44 characters, and
  // dropping the one padding sign later gives 43.
  out.resize(static_cast<size_t>(n));
  // The url-safe alphabet differs from plain base64 in two characters: plus becomes minus and
  // slash becomes underscore.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

// ---- openid-auth --------------------------------------------------------------

struct OidcRow {
  CliRow cli;
  std::string iniExtra = "";                     // more lines of [openid]
  // Kept as text so that a row can write a value that is no number into the configuration.
  std::string timeout = "20";
  std::function<void(FakeIdp&)> prepare = {};    // scripts the provider before the run
  // The defaults describe a log-on that gets through: one code exchange and one user query. Rows
  // that stop earlier set the requests that must not happen to 0.
  int tokenRequests = 1;
  int userinfoRequests = 1;
};

class OpenIdAuth : public ::testing::Test {
 protected:
  // The provider's options hold a pointer to tls, so tls has to be declared before idp to be built
  // first and destroyed last. Swapping the two members would hand over an object that doesn't
  // exist yet.
  OpenIdAuth() : tls{Pki().serverCert, Pki().serverKey, ""}, idp(fakes::FakeIdpOptions{.tls = &tls}) {}

  // Runs one log-on against the fixture's provider. It completes the row with settings known only
  // at run time, checks the program's result, and then counts the requests that arrived at the
  // provider.
  void Check(const OidcRow& row) {
    SCOPED_TRACE(row.cli.name);
    // The provider outlives a row, so its log is emptied first; otherwise the counts below would
    // include requests of earlier rows. The row's script runs after that and before the program
    // starts.
    idp.ClearLog();
    if (row.prepare) row.prepare(idp);
    CliRow cli = row.cli;
    // The issuer and the callback port are different from run to run, so the configuration can't
    // be part of the constant rows. The row's own lines come last and still fall into the [openid]
    // section.
    const std::string ini = "[openid]\nissuer=" + idp.Issuer() + "\nclient_id=" + idp.Options().clientId +
                            "\nredirect_uri=http://127.0.0.1:" + std::to_string(fakes::FreeLoopbackPort()) +
                            "/callback\nverify_cert=" + Pki().caCert + "\nCallback_Timeout=" + row.timeout + "\n" + row.iniExtra;
    cli.files.emplace("zarn-get.ini", ini);
    // A small program takes the place of the desktop's browser, so the log-on goes through without
    // a person.
    cli.files.emplace("p/shell_open", test::BinaryDir() + "/tests/fakes/zarn-fake-browser");
    test::TempDir base;
    test::ProcessResult r = test::RunCliRow(cli, base);
    test::CheckCliResult(cli, r, base.path());
    // The output alone can't show that a refused log-on stopped in time. The counts do: after a
    // changed state, for example, no code may be exchanged.
    EXPECT_EQ(idp.Requests("/token").size(), static_cast<size_t>(row.tokenRequests));
    EXPECT_EQ(idp.Requests("/userinfo").size(), static_cast<size_t>(row.userinfoRequests));
    // Only .log files are searched, because a row may put a client_secret into the zarn-get.ini of
    // the same folder, where it belongs.
    std::string logs;
    for (const auto& e : fs::recursive_directory_iterator(base.path()))
      if (e.is_regular_file() && e.path().extension() == ".log") logs += test::ReadFile(e.path().string());
    EXPECT_EQ(logs.find(idp.Options().clientSecret), std::string::npos);
    EXPECT_EQ(r.out.find(idp.Options().clientSecret), std::string::npos);
  }

  fakes::FakeTlsOptions tls;
  FakeIdp idp;
};

TEST_F(OpenIdAuth, Rows) {
  const Words text = {"openid-auth"};
  const std::string tokenPath = "/protocol/openid-connect/token";
  // The rows share one provider and run in this order. Their scripts capture tokenPath by
  // reference, so they can be run only while this function is active.
  const OidcRow rows[] = {
      {.cli = {.name = "document of a whole log-on",
               .args = {"--json", "openid-auth"},
               .json = {{"/code", "?"},
                        {"/token/access_token", "?"},
                        {"/token_payload/iss", "?"},
                        {"/id_token_payload/preferred_username", "\"alice\""},
                        {"/user_info/name", "\"Alice Example\""},
                        {"/id_token_validate/preferred_username", "\"alice\""},
                        {"/exit_code", "0"}},
               .absentKeys = {"/introspect"}}},
      {.cli = {.name = "lines of a whole log-on, with introspection",
               .args = text,
               .notInOut = {"ERROR"},
               .outHas = {"\nExchanging code for a token...\n", "\nToken: {", "\nID Token: {",
                          "\nUser authenticated: Alice Example\n", "\nValid: {", "\nIntrospect result from token: {",
                          "\nEnd session: true\n"}},
       .iniExtra = "client_secret=s3cret\n"},
      {.cli = {.name = "a browser that changes the state",
               .args = text,
               .env = {{"FAKE_BROWSER", "tamper"}},
               .notInOut = {"Code:"},
               .outHas = {"ERROR: unable to get access_code\n"}},
       .tokenRequests = 0,
       .userinfoRequests = 0},
      {.cli = {.name = "an id_token without signature",
               .args = text,
               .notInOut = {"Valid:"},
               .outHas = {"\nERROR: unable to validate id_token: jwtInvalidAlgorithm\n"}},
       .prepare =
           [&](FakeIdp& p) {
             // Both tokens carry the same claims, but only the access token is signed. The user
             // query therefore still succeeds and is counted, and the missing signature is the one
             // thing left to complain about.
             ojson claims = p.IdClaims();
             ojson body = {{"access_token", p.SignRs256(claims)}, {"token_type", "Bearer"},
                           {"id_token", p.UnsignedToken(claims)}};
             // With status 200 the scripted answer passes for a normal exchange, so the program
             // goes on to check the id_token.
             p.FailNext(tokenPath, 200, body.dump());
           }},
      {.cli = {.name = "a refused code exchange",
               .args = text,
               .notInOut = {"User authenticated"},
               .outHas = {"\nERROR: unable to get token: invalid_grant Code not valid\n"}},
       .prepare = [&](FakeIdp& p) {
         // The expected line joins both members of this answer, the error word and then its
         // description. With no token there is nothing to query the user with, hence no userinfo
         // request.
         p.FailNext(tokenPath, 400, R"({"error":"invalid_grant","error_description":"Code not valid"})");
       },
       .userinfoRequests = 0},
      {.cli = {.name = "a time-out that is no number", .args = text, .outHas = {"Bad configuration\n"}},
       .timeout = "soon",
       .tokenRequests = 0,
       .userinfoRequests = 0},
  };
  for (const OidcRow& row : rows) Check(row);
}

// Needs no provider: without the section the program has no issuer to contact and must report the
// configuration instead.
TEST(OpenIdAuthSettings, MissingSection) {
  test::CheckCliRow({.name = "no [openid]",
                     .args = {"openid-auth"},
                     .files = {{"zarn-get.ini", "[global]\nloglevel=info\n"}},
                     .outHas = {"Bad configuration\n"}});
}

// The provider's log: the challenge of the browser's request is the hash of the verifier sent later.
TEST_F(OpenIdAuth, ChallengeIsTheHashOfTheVerifier) {
  // The provider's log is emptied at the start of Check and not at its end, so the requests of
  // this run can still be read afterwards.
  Check({.cli = {.name = "pkce", .args = {"openid-auth"}}});
  auto auth = idp.Requests("/auth");
  auto token = idp.Requests("/token");
  // These must be fatal checks, because the lines below index the first element.
  ASSERT_EQ(auth.size(), 1u);
  ASSERT_EQ(token.size(), 1u);
  // 43 characters are what 32 bytes give in base64 without padding, and also the shortest verifier
  // that PKCE permits.
  EXPECT_EQ(token[0].form["code_verifier"].size(), 43u);
  // The challenge was sent before the verifier was revealed. Recomputing it here from the verifier
  // proves that the two belong together, by code apart from the program's own.
  EXPECT_EQ(auth[0].query["code_challenge"], ExpectedChallenge(token[0].form["code_verifier"]));
  EXPECT_EQ(auth[0].query["code_challenge_method"], "S256");
}


// ---- install-msu ----------------------------------------------------------------

// A stand-in installer that logs its arguments, writes two lines apart in time and
// exits with 5 for any file but a.msu.
const char* kWusa =
    "#!/bin/sh\n"
    "printf '%s|' \"$#\" \"$@\" >> '$B/wusa.log'; echo >> '$B/wusa.log'\n"
    "echo line1; sleep 0.3; echo line2\n"
    "case \"$1\" in a.msu) exit 0;; esac\n"
    "exit 5\n";

TEST(InstallMsu, EachFileOnceWithItsCodeAndTheServiceRestored) {
  // If the names were pasted into one command line, the quotes in this one would end the argument
  // and add /forcerestart as an option. It has to arrive as a single file name.
  const std::string hostile = "x.msu\" /forcerestart \"y.msu";
  // A slash separates steps in a JSON pointer, so one inside a key is written ~1.
  const std::string hostileKey = "x.msu\" ~1forcerestart \"y.msu";  // as a JSON pointer step
  const CliRow rows[] = {
      {.name = "document",
       .args = {"--json", "install-msu", "a.msu", hostile},
       .json = {{"/result/a.msu", R"({"exit_code":0,"code_description":"Successful","log":"line1\nline2\n"})"},
                {"/result/" + hostileKey + "/exit_code", "5"},
                {"/result/" + hostileKey + "/log", R"("line1\nline2\n")"},
                {"/exit_code", "0"}}},
      {.name = "lines",
       .args = {"install-msu", "a.msu", hostile},
       .outHas = {"a.msu : \nline1\nline2\n OK\n", hostile + " : \nline1\nline2\n Error: code:5 ("}},
  };
  for (const CliRow& base : rows) {
    SCOPED_TRACE(base.name);
    // The rows are constant and differ only in arguments and expectations, so the files they have
    // in common are added to a copy.
    CliRow row = base;
    row.files = {{"p/system32/wusa.exe", kWusa},
                 {"p/services.json", R"({"wuauserv": {"state": 1, "start_type": 4}})"}};
    row.executables = {"p/system32/wusa.exe"};
    // A new folder for each row starts with no wusa.log, so the log compared below holds the two
    // calls of this run and nothing else.
    test::TempDir dir;
    test::ProcessResult r = test::RunCliRow(row, dir);
    test::CheckCliResult(row, r, dir.path());
    EXPECT_EQ(test::ReadFile(dir / "wusa.log"),
              "3|a.msu|/quiet|/norestart|\n3|" + hostile + "|/quiet|/norestart|\n");
    // If the file is missing or can't be parsed, an empty value is used, and the comparisons below
    // fail with a message instead of an exception.
    Json services = TryParseJson(test::ReadFile(dir / "p/services.json")).value_or(Json());
    // Both numbers are those planted before the run, so whatever the program did to the service in
    // between has to be undone at its end.
    EXPECT_EQ(services["wuauserv"]["start_type"], 4) << services.dump();
    EXPECT_EQ(services["wuauserv"]["state"], 1) << services.dump();
  }
}

// ---- lds --------------------------------------------------------------------------

// slapd on 127.0.0.1 with ldap:// and ldaps:// (the test CA's server certificate),
// one suffix and the entry uid=jdoe; its "stats" log is read by the rows.
class Slapd {
 public:
  // Builds the server in a fixed order: write schema, configuration and entries, load the entries
  // offline, start the server, then wait for an answer. The offline load needs the finished
  // configuration and has to end before the server opens the database.
  Slapd() {
    const std::string d = dir.path();
    // The database back end doesn't create its folder, so it must exist before slapadd runs.
    fs::create_directories(d + "/db");
    // Three attributes of Active Directory in their binary and time syntaxes.
    test::WriteFile(d + "/ad.schema",
                    "attributetype ( 1.2.840.113556.1.4.146 NAME 'objectSid' "
                    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
                    "attributetype ( 1.2.840.113556.1.4.2 NAME 'objectGUID' "
                    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )\n"
                    "attributetype ( 1.2.840.113556.1.2.2 NAME 'whenCreated' EQUALITY generalizedTimeMatch "
                    "SYNTAX 1.3.6.1.4.1.1466.115.121.1.24 SINGLE-VALUE )\n"
                    "objectclass ( 1.3.6.1.4.1.99999.1.1 NAME 'adExtras' AUXILIARY "
                    "MAY ( objectSid $ objectGUID $ whenCreated ) )\n");
    // The first access rule that matches decides. The one for userPassword stands first: it lets a
    // bind compare the password but hides it from searches, which the rule below would otherwise
    // allow.
    test::WriteFile(d + "/slapd.conf",
                    "include /etc/ldap/schema/core.schema\n"
                    "include /etc/ldap/schema/cosine.schema\n"
                    "include /etc/ldap/schema/inetorgperson.schema\n"
                    "include " + d + "/ad.schema\n"
                    "modulepath /usr/lib/ldap\nmoduleload back_mdb\n"
                    "pidfile " + d + "/slapd.pid\n"
                    "TLSCACertificateFile " + Pki().caCert + "\n"
                    "TLSCertificateFile " + Pki().serverCert + "\n"
                    "TLSCertificateKeyFile " + Pki().serverKey + "\n"
                    "loglevel stats\n"
                    "database mdb\nmaxsize 10485760\n"
                    "suffix \"dc=example,dc=org\"\nrootdn \"cn=admin,dc=example,dc=org\"\n"
                    "directory " + d + "/db\n"
                    "access to attrs=userPassword by anonymous auth by * none\n"
                    "access to * by * read\n");
    // A double colon marks a base64 value, used here for bytes that LDIF can't hold as plain text.
    // The binary and time values of pc1 feed the rows about readable forms.
    test::WriteFile(d + "/data.ldif",
                    "dn: dc=example,dc=org\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n"
                    "o: Example\n\n"
                    "dn: uid=jdoe,dc=example,dc=org\nobjectClass: inetOrgPerson\nuid: jdoe\ncn: John Doe\n"
                    "sn: Doe\nmail: jdoe@example.org\ndescription:: 4pyTIHZlcmlmaWVk\n"
                    "userPassword: " + std::string(kPassword) + "\n\n"
                    "dn: cn=pc1,dc=example,dc=org\nobjectClass: device\nobjectClass: adExtras\ncn: pc1\n"
                    "objectSid:: AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAA9AEAAA==\nobjectGUID:: MyIRAFVEd2aImaq7zN3u/w==\n"
                    "whenCreated: 20240102030405.0Z\n");
    test::Shell("slapadd -q -f " + d + "/slapd.conf -l " + d + "/data.ldif 2>&1");
    port = fakes::FreeLoopbackPort();
    tlsPort = fakes::FreeLoopbackPort();
    // With -d the server stays in the foreground of its shell job, so the number printed by echo
    // is the server's own process id. The destructor needs exactly that id. Sending the output to
    // slapd.log also gives the tests their record of binds.
    pid = test::Shell("slapd -h 'ldap://127.0.0.1:" + std::to_string(port) + "/ ldaps://127.0.0.1:" +
                      std::to_string(tlsPort) + "/' -f " + d + "/slapd.conf -d stats > " + d +
                      "/slapd.log 2>&1 & echo $!");
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    // Ready once it answers on both ports.
    for (int i = 0; i < 200; ++i) {
      // An empty base with base scope reads the server's root entry, which needs no loaded data.
      // With 200 rounds and a pause of 0.05 seconds the wait is about 10 seconds plus the time of
      // the searches.
      if (test::Shell(Search("") + " -s base -b '' namingContexts 2>/dev/null").find("namingContexts") !=
          std::string::npos)
        break;
      test::Shell("sleep 0.05");
    }
  }
  // Waits until the process is gone, because the folder member is removed right after this body
  // and the server still has files open there.
  ~Slapd() { test::Shell("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done"); }

  std::string Uri() const { return "ldap://127.0.0.1:" + std::to_string(port); }
  std::string TlsUri() const { return "ldaps://127.0.0.1:" + std::to_string(tlsPort); }
  std::string Log() const { return test::ReadFile(dir / "slapd.log"); }
  // ldapsearch against the plain port, LDIF unwrapped and without comments.
  std::string Search(const std::string& filter) const {
    // This returns a command, not its output; callers hand it to test::Shell or add options first.
    // LDAPNOINIT keeps the machine's own LDAP settings out of the result. The filter goes between
    // single quotes and so mustn't contain one.
    return "LDAPNOINIT=1 ldapsearch -LLL -o ldif-wrap=no -x -H " + Uri() + " -b dc=example,dc=org" +
           (filter.empty() ? "" : " '" + filter + "'");
  }

  static constexpr const char* kPassword = "S3cret-pw-Zq";
  test::TempDir dir;
  int port = 0, tlsPort = 0;
  std::string pid;
};

// Builds the filter expected for plain search text: "jdoe" gives (|(CN=jdoe)(mail=jdoe) and so on
// up to sAMAccountName. It is compared as text, so the order and case of the attributes count. The
// value is inserted as it is; special characters must be escaped by the caller.
std::string EightWay(const std::string& v) {
  std::string f = "(|";
  for (const char* a : {"CN", "mail", "name", "sn", "givenName", "uid", "displayName", "sAMAccountName"})
    f += std::string("(") + a + "=" + v + ")";
  return f + ")";
}

// One server is started for the whole suite and stopped after its last test. The tests share its
// entries and its growing log, so they must not change the entries, and a test that reads the log
// has to remember where its own part begins.
class Lds : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { slapd = new Slapd; }
  static void TearDownTestSuite() { delete slapd; }
  static Slapd* slapd;
};
Slapd* Lds::slapd = nullptr;

TEST_F(Lds, SearchRows) {
  const std::string dc = "--dc=" + slapd->Uri();
  // The search text *)(uid=* with each character written as a backslash and its hex code, so *
  // becomes \2a and ) becomes \29. Left unescaped, it would close the condition and add one that
  // matches any uid.
  const std::string hostile = "\\2a\\29\\28\\75\\69\\64\\3d\\2a";
  // What ldapsearch prints for the same filter is the model for the program's LDIF, so the
  // expected text isn't written by hand.
  const std::string ldif = test::Shell(slapd->Search(EightWay("jdoe")));
  // An empty answer would be contained in nearly any output, so the model has to show the entry
  // before the rows use it.
  ASSERT_NE(ldif.find("dn: uid=jdoe,dc=example,dc=org\n"), std::string::npos) << ldif;
  const std::string adLdif = test::Shell(slapd->Search("(cn=pc1)"));
  ASSERT_NE(adLdif.find("objectSid:: "), std::string::npos) << adLdif;
  // A search text in parentheses is taken as a finished filter, while a plain word is spread over
  // eight attributes. The LDIF rows compare complete text including line ends, and the JSON rows
  // expect the readable forms of the same values.
  const CliRow rows[] = {
      {.name = "document",
       .args = {"--json", "lds", "jdoe", dc},
       .json = {{"/result/ldap_filter", "\"" + EightWay("jdoe") + "\""},
                {"/result/default_dn", "\"dc=example,dc=org\""},
                {"/result/root_dn", "\"dc=example,dc=org\""},
                {"/result/ldap_server", "\"" + slapd->Uri() + "\""},
                {"/result/objects/0/dn", "\"uid=jdoe,dc=example,dc=org\""},
                {"/result/objects/0/description", "[\"\xe2\x9c\x93 verified\"]"},
                {"/exit_code", "0"}},
       .absentKeys = {"/result/ldif", "/result/objects/0/userPassword"}},
      {.name = "printed LDIF as ldapsearch prints it",
       .args = {"lds", "jdoe", dc},
       .outHas = {"\n" + ldif + "# 1 records found\n", "# Bind successful. User:  Domain DN: dc=example,dc=org "
                                                       "AuthMethod: None\n",
                  "# LDAPServer (--dc=): " + slapd->Uri() + "\n"}},
      {.name = "attributes asked for",
       .args = {"--json", "lds", "(uid=jdoe)", "mail,sn", dc},
       .json = {{"/result/ldap_filter", "\"(uid=jdoe)\""},
                {"/result/objects", R"([{"dn":"uid=jdoe,dc=example,dc=org","sn":["Doe"],"mail":["jdoe@example.org"]}])"}}},
      {.name = "directory values in their readable form",
       .args = {"--json", "lds", "(cn=pc1)", dc},
       .json = {{"/result/objects/0/objectSid", R"(["S-1-5-21-1-2-3-500"])"},
                {"/result/objects/0/objectGUID", R"(["00112233-4455-6677-8899-AABBCCDDEEFF"])"},
                {"/result/objects/0/whenCreated", R"(["2024-01-02T03:04:05"])"},
                {"/result/objects/0/cn", R"(["pc1"])"}}},
      {.name = "binary values printed as ldapsearch prints them",
       .args = {"lds", "(cn=pc1)", dc},
       .outHas = {"\n" + adLdif + "# 1 records found\n"}},
      {.name = "--ldif",
       .args = {"--ldif", "lds", "jdoe", dc},
       .json = {{"/result/ldif", Json(ldif).dump()}},
       .absentKeys = {"/result/objects"}},
      {.name = "hostile text", .args = {"--json", "lds", "*)(uid=*", dc},
       .json = {{"/result/ldap_filter", Json(EightWay(hostile)).dump()}, {"/result/objects", "[]"}}},
      {.name = "no server", .args = {"lds", "jdoe", "--dc=ftp://127.0.0.1"},
       .outHas = {"ERROR: Unable to connect\n# LDAPServer (--dc=): ftp://127.0.0.1\n# RootDN: \n"}},
      {.name = "usage", .args = {"lds"}, .status = 223,
       .outHas = {"Missing search text argument.\r\nUsage: zarn-get lds ", "\r\n  --spn=ldap/dc1.example.lan"}},
  };
  for (const CliRow& row : rows) test::CheckCliRow(row);
}

// No --dc: DNS names the domain's controllers, CLDAP the client's site, and DNS
// again the site's controllers, where the search runs.
TEST_F(Lds, ControllerDiscovery) {
  // The site name in the CLDAP answer becomes part of the second DNS question, so "Lab" here and
  // in the script below must stay the same.
  test::NetlogonFields fields;
  fields.clientSite = "Lab";
  test::FakeCldap cldap(fields, {test::FakeCldap::Good});
  test::FakeDns::Script script;
  // The domain's record leads to the CLDAP fake and the site's record to the real server. A
  // program that skipped the site step would look for LDAP on a port where none is served, so the
  // address in the result proves the whole path.
  script.srv["_ldap._tcp.example.org"] = {{"127.0.0.1", cldap.port()}};
  script.srv["_ldap._tcp.Lab._sites.example.org"] = {{"127.0.0.1", slapd->port}};
  test::FakeDns dns(script);
  const std::string resolv = "nameserver 127.0.0.1:" + std::to_string(dns.port()) + "\n";
  const CliRow rows[] = {
      {.name = "domain given, in mixed case",
       .args = {"--json", "lds", "jdoe", "--domain=Example.ORG"},
       .files = {{"p/resolv.conf", resolv}},
       .json = {{"/result/ldap_server", "\"" + slapd->Uri() + "\""},
                {"/result/objects/0/dn", "\"uid=jdoe,dc=example,dc=org\""}}},
      {.name = "the host's domain",
       .args = {"lds", "jdoe"},
       .files = {{"p/resolv.conf", resolv + "domain example.org\n"}},
       .outHas = {"# 1 records found\n# LDAPServer (--dc=): " + slapd->Uri() + "\n"}},
      {.name = "a domain without controllers",
       .args = {"lds", "jdoe", "--domain=nowhere.test"},
       .files = {{"p/resolv.conf", resolv}},
       .outHas = {"ERROR: Unable to connect\n# LDAPServer (--dc=): \n"}},
  };
  for (const CliRow& row : rows) test::CheckCliRow(row);
  // The first two rows each ask once, and the domain typed as Example.ORG arrives in lower case.
  // The third row finds no controller and so adds no question.
  EXPECT_EQ(cldap.Domains(), (std::vector<std::string>{"example.org", "example.org"}));
}

// A password goes only over TLS, checked against the platform's store.
TEST_F(Lds, PasswordBindRows) {
  struct Row {
    std::string name;
    std::string uri;
    // Decides whether the test CA is in the program's trust store, and with it whether the
    // server's certificate can be verified.
    bool caInStore;
    std::string line;
    bool bound;
  };
  const std::string user = "uid=jdoe,dc=example,dc=org";
  const Row rows[] = {
      {"ldap:// without the CA", slapd->Uri(), false, "ERROR: Auth on ldap failed: password bind refused without TLS",
       false},
      {"ldap:// with StartTLS", slapd->Uri(), true,
       "# Bind successful. User: " + user + " Domain DN: dc=example,dc=org AuthMethod: Plain", true},
      {"ldaps://", slapd->TlsUri(), true,
       "# Bind successful. User: " + user + " Domain DN: dc=example,dc=org AuthMethod: Plain", true},
      {"ldaps:// without the CA", slapd->TlsUri(), false, "ERROR: Unable to connect", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The log already holds the binds of earlier rows and tests, so only what is added from here
    // on may be judged.
    const size_t logStart = slapd->Log().size();
    CliRow cli{.name = row.name, .args = {"--json", "lds", "jdoe", "--dc=" + row.uri, "--use-password", "--user=" + user,
                        "--password=" + std::string(Slapd::kPassword), "-l", "debug"}};
    // The store is a file below the run's folder; without it the server's certificate has no known
    // issuer.
    if (row.caInStore) cli.files = {{"ssl/server/cacert.pem", test::ReadFile(Pki().caCert)}};
    cli.args.erase(cli.args.begin());  // the lines are judged without --json
    test::TempDir base;
    test::ProcessResult r = test::RunCliRow(cli, base);
    // A refused or failed bind is told by the printed line and not by the exit status, which is 0
    // for these four rows.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(row.line + "\n"), std::string::npos) << r.out;
    const std::string log = slapd->Log().substr(logStart);
    // In slapd's log, method=128 is a simple bind, the kind that sends the password itself.
    const size_t bind = log.find("BIND dn=\"" + user + "\" method=128");
    // Works in both directions: a successful row must have left this bind in the log, and a
    // refused one must not have sent it at all.
    EXPECT_EQ(bind != std::string::npos, row.bound) << log;
    if (row.bound && row.uri == slapd->Uri()) {
      EXPECT_LT(log.find("STARTTLS"), bind) << log;
    }
    // The same run as a document: the password is in neither, nor in the logs.
    cli.args.insert(cli.args.begin(), "--json");
    // The second run uses the same folder, so the search below covers the files of both runs.
    test::ProcessResult j = test::RunCliRow(cli, base);
    EXPECT_EQ(j.out.find(Slapd::kPassword), std::string::npos);
    EXPECT_EQ(r.out.find(Slapd::kPassword), std::string::npos);
    // grep prints the names of files that contain the password, so an empty answer means none. The
    // server's own files, which do hold it, are in another folder. Errors are merged into the
    // output, so a search that couldn't run fails too.
    EXPECT_EQ(test::Shell("grep -rl " + std::string(Slapd::kPassword) + " " + base.path() + " 2>&1"), "");
  }
}

}  // namespace
}  // namespace zarn
