/*
 * Runs a real slapd for LDAP tests, and Python snippets through the built zarn-get. The TestSlapd
 * constructor writes schema, data, certificates and config into its own folder, fills the database
 * offline, then calls Start until pid_ is set or five attempts are used up. Start forks the server
 * and polls its log and ports; the destructor stops it. SlapdSuite shares one server and one
 * referral listener between its tests through static pointers, making the listener first because
 * its port goes into the data. RunPythonCode uses none of this and builds a fresh base folder per
 * call.
 */
#include "tests/pyldap/slapd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/fakes/fake_tcp_listener.h"
#include "tests/python/python_home.h"

namespace zarn::test {

namespace {

// user builds on inetOrgPerson, which demands sn, and group on groupOfNames, which demands a
// member. Entries in Data must supply these, or slapadd rejects them.
const char* kSchema = R"(
attributetype ( 1.3.6.1.4.1.55555.1.1 NAME 'sAMAccountName' EQUALITY caseIgnoreMatch SUBSTR caseIgnoreSubstringsMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.2 NAME 'userPrincipalName' EQUALITY caseIgnoreMatch
  SUBSTR caseIgnoreSubstringsMatch SYNTAX 1.3.6.1.4.1.1466.115.121.1.15 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.3 NAME 'sAMAccountType' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.4 NAME 'primaryGroupID' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.5 NAME 'userAccountControl' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.6 NAME 'objectSid' EQUALITY octetStringMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.7 NAME 'groupType' EQUALITY integerMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.27 SINGLE-VALUE )
attributetype ( 1.3.6.1.4.1.55555.1.8 NAME 'unicodePwd' EQUALITY octetStringMatch
  SYNTAX 1.3.6.1.4.1.1466.115.121.1.40 SINGLE-VALUE )
objectclass ( 1.3.6.1.4.1.55555.2.1 NAME 'user' SUP inetOrgPerson STRUCTURAL
  MAY ( sAMAccountName $ userPrincipalName $ sAMAccountType $ primaryGroupID $ userAccountControl $ objectSid $
  unicodePwd ) )
objectclass ( 1.3.6.1.4.1.55555.2.3 NAME 'computer' SUP top STRUCTURAL MUST cn
  MAY ( sAMAccountName $ userAccountControl $ unicodePwd $ description ) )
objectclass ( 1.3.6.1.4.1.55555.2.2 NAME 'group' SUP groupOfNames STRUCTURAL
  MAY ( sAMAccountName $ groupType $ objectSid $ sAMAccountType ) )
)";

// LDIF for slapadd: a blank line ends each entry, and parents stand before their children because
// slapadd wants superiors first. refPort is used in the ref of ou=Elsewhere alone.
std::string Data(int refPort) {
  // dn and cn are passed separately because the DN needs a backslash before the comma in "Smith,
  // John (IT)" while the cn value holds it plain. an also fills sn and the part of
  // userPrincipalName before the @.
  auto user = [](const std::string& dn, const std::string& cn, const std::string& an, const std::string& pw,
                 int uac = 512) {
    return "dn: " + dn + "\nobjectClass: user\ncn: " + cn + "\nsn: " + an + "\nsAMAccountName: " + an +
           "\nuserPrincipalName: " + an + "@corp.test\nsAMAccountType: 805306368\nuserAccountControl: " + std::to_string(uac) + "\n"
           "userPassword: " + pw + "\n\n";
  };
  return "dn: dc=corp,dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: corp\no: corp\n\n"
         "dn: ou=People,dc=corp,dc=test\nobjectClass: organizationalUnit\nou: People\n\n"
         "dn: ou=Groups,dc=corp,dc=test\nobjectClass: organizationalUnit\nou: Groups\n\n" +
         user("cn=alice,ou=People,dc=corp,dc=test", "alice", "alice", "alice-pw") +
         "dn: ou=Computers,dc=corp,dc=test\nobjectClass: organizationalUnit\nou: Computers\n\n"
         "dn: cn=ws1,ou=Computers,dc=corp,dc=test\nobjectClass: computer\ncn: ws1\nsAMAccountName: ws1$\n\n"
         "dn: cn=notpc,ou=Computers,dc=corp,dc=test\nobjectClass: organizationalRole\ncn: notpc\n\n" +
         user("cn=bob,ou=People,dc=corp,dc=test", "bob", "bob", "bob-pw", 514) +
         user("cn=Smith\\, John (IT),ou=People,dc=corp,dc=test", "Smith, John (IT)", "jsmith", "smith-pw") +
         "dn: cn=admins,ou=Groups,dc=corp,dc=test\nobjectClass: group\ncn: admins\nsAMAccountName: admins\ngroupType: -2147483646\n"
         "description: Administrators\nobjectSid:: AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAsAQAAA==\n"
         "member: cn=alice,ou=People,dc=corp,dc=test\nmember: cn=Smith\\, John (IT),ou=People,dc=corp,dc=test\n\n"
         "dn: cn=staff,ou=Groups,dc=corp,dc=test\nobjectClass: group\ncn: staff\nsAMAccountName: staff\ngroupType: 2\n"
         "objectSid:: AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAAF7Qsg==\n"
         "member: cn=bob,ou=People,dc=corp,dc=test\n\n"
         "dn: ou=Elsewhere,dc=corp,dc=test\nobjectClass: referral\nobjectClass: extensibleObject\nou: Elsewhere\n"
         "ref: ldap://127.0.0.1:" + std::to_string(refPort) + "/dc=x\n\n";
}

bool PortOpen(int port) {
  // If no socket can be made, fd is -1 and connect fails on it, so the answer is false.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

}  // namespace

// A server that does not start is not thrown: pid_ stays -1, ok() is false and why() holds the
// output.
TestSlapd::TestSlapd(int refPort, const TSlapdExtras& extras) {
  namespace fs = std::filesystem;
  const std::string d = dir_.path();
  plain_ = UnusedTcpPort();
  tls_ = UnusedTcpPort();
  fs::create_directories(d + "/db");
  WriteFile(d + "/ad.schema", kSchema);
  WriteFile(d + "/data.ldif", Data(refPort));
  // Clients connect by address, so the certificate needs an IP entry in subjectAltName for the
  // host check to match.
  WriteFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1\n");
  // Three steps joined by &&: a self-signed CA, a server key with its request, and the request
  // signed by that CA. -nodes leaves the keys unencrypted, so slapd can load its key without a
  // passphrase.
  const std::string certs = Shell(
      "(cd '" + d + "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
      "-subj /CN=zarn-test-ca && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial "
      "-out server.crt -days 2 -extfile server.ext)");
  // Order matters here. extras.conf lands in the global section, before the database line;
  // ad.schema follows the schemas that define its parent classes; and the userPassword rule
  // precedes the general one, since slapd applies the first access rule that matches and the
  // second would let anyone read passwords.
  WriteFile(d + "/slapd.conf",
            extras.conf + "include /etc/ldap/schema/core.schema\ninclude /etc/ldap/schema/cosine.schema\n"
            "include /etc/ldap/schema/inetorgperson.schema\ninclude " + d + "/ad.schema\n"
            "pidfile " + d + "/slapd.pid\nmodulepath /usr/lib/ldap\nmoduleload back_mdb\n"
            "TLSCACertificateFile " + d + "/ca.crt\nTLSCertificateFile " + d + "/server.crt\n"
            "TLSCertificateKeyFile " + d + "/server.key\nloglevel stats\n"
            "database mdb\nmaxsize 67108864\nsuffix \"dc=corp,dc=test\"\nrootdn \"cn=admin,dc=corp,dc=test\"\n"
            "rootpw admin-pw\ndirectory " + d + "/db\n"
            "access to attrs=userPassword by self write by anonymous auth by * none\n"
            "access to * by self write by * read\n");
  // slapadd writes the database files directly, so it runs before the server starts and before the
  // chown below, which hands those files over too.
  const std::string add = Shell("/usr/sbin/slapadd -f '" + d + "/slapd.conf' -l '" + d + "/data.ldif'");
  // Copied before the chown so that slapd's account owns these as well. copy_file throws if the
  // source is missing or the name is already taken in the folder.
  for (const auto& [name, source] : extras.files) fs::copy_file(source, d + "/" + name);
  // Unprivileged: the files belong to the account slapd runs as.
  if (geteuid() == 0) Shell("chown -R nobody:nogroup '" + d + "' && chmod 755 '" + d + "'");
  // A free port may be taken by another test before slapd binds it: slapd then
  // exits, and a start on fresh ports follows.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    if (attempt > 0) {
      plain_ = UnusedTcpPort();
      tls_ = UnusedTcpPort();
    }
    Start(extras);
  }
  // The results of openssl and slapadd are not checked on the way, so their output is joined to
  // the log to show which step went wrong.
  if (pid_ < 0) why_ = certs + add + ReadFile(d + "/slapd.log");
}

// Leaves pid_ untouched when slapd exits early or never gets ready; the constructor takes that as
// a reason to try again.
void TestSlapd::Start(const TSlapdExtras& extras) {
  const std::string d = dir_.path();
  const bool root = geteuid() == 0;
  const std::string urls = "ldap://127.0.0.1:" + std::to_string(plain_) + "/ ldaps://127.0.0.1:" +
                           std::to_string(tls_) + "/";
  // The log is appended to across attempts. Searching from its present size keeps a "slapd
  // starting" line of an earlier attempt from counting for this one.
  const size_t logStart = ReadFile(d + "/slapd.log").size();
  pid_t pid = fork();
  if (pid == 0) {
    // Opened before slapd gives up root, so the descriptor stays writable afterwards. With -d,
    // slapd logs to stderr, hence descriptor 2.
    int log = open((d + "/slapd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 2);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    // -d also keeps slapd in the foreground, so the forked pid is the server itself and can be
    // waited for and killed.
    std::vector<std::string> args = {"/usr/sbin/slapd", "-h", urls, "-f", d + "/slapd.conf", "-d", "256"};
    if (root) args.insert(args.end(), {"-u", "nobody", "-g", "nogroup"});
    // The pointers refer to the strings in args, which must not change from here to execve.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // slapd gets extras.env and nothing from the environment of the test process.
    std::vector<std::string> env;
    for (const auto& [k, v] : extras.env) {
      std::string value = v;
      // Replaces the first "$DIR" only, 4 characters long: with folder /tmp/x, "$DIR/a.conf"
      // becomes "/tmp/x/a.conf".
      if (const size_t at = value.find("$DIR"); at != std::string::npos) value.replace(at, 4, d);
      env.push_back(k + "=" + value);
    }
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    // Reached only if execve failed. _exit leaves the parent's exit handlers and buffered output
    // alone, and the parent's waitpid sees the child end.
    _exit(127);
  }
  // Ready once slapd says so, its listeners bound (another process's listener on
  // a port would answer PortOpen too); a start takes well under a second.
  for (int i = 0; i < 1500; ++i) {
    int status = 0;
    // WNOHANG gives 0 while slapd runs. Getting pid back means it has exited and is reaped, so
    // nothing is left to kill.
    if (waitpid(pid, &status, WNOHANG) == pid) return;
    const std::string log = ReadFile(d + "/slapd.log");
    if (log.find("slapd starting", logStart) != std::string::npos && PortOpen(plain_) && PortOpen(tls_)) {
      pid_ = pid;
      return;
    }
    // 1500 rounds of 20 ms allow at least 30 seconds before the kill below.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The next attempt uses the same database folder, so a hung server must be gone, not just
  // signalled, before returning.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// SIGTERM lets slapd close its database. The wait comes before dir_ is destroyed, which happens
// after this body, so the server is no longer using the folder then.
TestSlapd::~TestSlapd() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string TestSlapd::Log() const { return ReadFile(dir_ / "slapd.log"); }

TestSlapd* SlapdSuite::slapd = nullptr;
FakeTcpListener* SlapdSuite::referralTarget = nullptr;

void SlapdSuite::SetUpTestSuite() {
  referralTarget = new FakeTcpListener();
  slapd = new TestSlapd(referralTarget->port());
}

// Nulling the pointers keeps them from dangling after the suite.
void SlapdSuite::TearDownTestSuite() {
  delete slapd;
  delete referralTarget;
  slapd = nullptr;
  referralTarget = nullptr;
}

// Skipping in SetUp also keeps the test body from running, so a machine without a working slapd
// reports skips, not failures.
void SlapdSuite::SetUp() {
  if (!slapd->ok()) GTEST_SKIP() << "slapd did not start: " << slapd->why();
}

TPyRun RunPythonCode(const std::string& code, const std::map<std::string, std::string>& extraEnv,
                     const std::map<std::string, std::string>& files) {
  namespace fs = std::filesystem;
  TempDir dir;
  const std::string b = dir / "B";
  fs::create_directories(b);
  MakePythonHome(b);
  for (const auto& [path, content] : files) {
    fs::create_directories(fs::path(b + "/" + path).parent_path());
    WriteFile(b + "/" + path, content);
  }
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}, {"HOME", b}, {"ZARNBASEDIR", b},
                                            {"ZARN_PLATFORM_ROOT", b + "/p"}};
  // extraEnv comes after the defaults and so wins over them, but the sanitizer options below are
  // set later still and win over extraEnv.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  TPyRun run;
  run.r = RunProgram({BinaryDir() + "/zarn-get", "run", code}, env, "", b);
  run.lines = Lines(run.r.out);
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
  // the caller gets run either way.
  EXPECT_EQ(run.r.err.find("AddressSanitizer"), std::string::npos) << run.r.err;
  EXPECT_EQ(run.r.err.find("runtime error"), std::string::npos) << run.r.err;
  return run;
}

}  // namespace zarn::test
