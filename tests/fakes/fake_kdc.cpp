/*
 * Runs a private Kerberos realm out of one temporary folder. The constructor picks a port, writes
 * the configuration there, creates the database and starts krb5kdc, returning once the port takes
 * connections. Later calls add principals or fetch tickets by running the Kerberos tools one at a
 * time through Run and Spawn, which point them at that folder through their environment. Stop
 * undoes it all, from the destructor or from a constructor that fails after writing the files.
 */
#include "tests/fakes/fake_kdc.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

extern char** environ;

namespace zarn::fakes {

namespace {

// Absolute paths, because posix_spawn does not search PATH.
const char* const kTools[] = {"/usr/sbin/krb5kdc", "/usr/sbin/kdb5_util", "/usr/sbin/kadmin.local"};

std::string RandomPassword() {
  // Each byte picks one of 36 letters and digits: 200 gives 200 % 36 = 20, which is 'u'. The
  // result is 18 characters long.
  unsigned char b[18];
  RAND_bytes(b, sizeof b);
  std::string s;
  for (unsigned char c : b) s += "abcdefghijklmnopqrstuvwxyz0123456789"[c % 36];
  return s;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed so that krb5kdc can bind the number itself. Answers 0 when bind or getsockname fails.
int FreeTcpPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("fake KDC: cannot write " + path);
}

// The environment of this process with the KDC's files in front.
std::vector<std::string> ToolEnvironment(const std::string& dir) {
  std::vector<std::string> env = {"KRB5_CONFIG=" + dir + "/krb5.conf", "KRB5_KDC_PROFILE=" + dir + "/kdc.conf",
                                  "KRB5CCNAME=FILE:" + dir + "/ccache", "KRB5RCACHETYPE=none"};
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    // Inherited KRB5 variables are dropped, so a developer's own configuration or ticket cache
    // cannot compete with the entries above.
    if (v.rfind("KRB5", 0) != 0) env.push_back(v);
  }
  return env;
}

// Runs argv with the KDC environment; stdin from `input`, output to `log`. Answers the pid.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& log,
            const std::string& input) {
  // argv and envp only point into args and env, so both must stay alive until posix_spawn returns.
  std::vector<std::string> env = ToolEnvironment(dir);
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::string inFile = dir + "/stdin";
  WriteText(inFile, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, inFile.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // Must follow the open of descriptor 1, so that errors land in the same log.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  std::filesystem::remove(inFile);
  if (rc != 0) throw std::runtime_error("fake KDC: cannot start " + args[0]);
  return pid;
}

}  // namespace

bool FakeKdc::Available() {
  for (const char* t : kTools)
    if (access(t, X_OK) != 0) return false;
  return true;
}

FakeKdc::FakeKdc() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarn-kdc-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("fake KDC: no temporary folder");
  dir_ = tmpl;
  port_ = FreeTcpPort();
  std::string p = std::to_string(port_);
  // DNS lookups are off, so the realm is found only through this file. The preference limit of 1
  // makes clients try TCP first, the protocol that Accepts probes.
  WriteText(dir_ + "/krb5.conf",
            "[libdefaults]\n default_realm = " + realm_ +
                "\n dns_lookup_kdc = false\n dns_lookup_realm = false\n dns_canonicalize_hostname = false\n"
                " rdns = false\n udp_preference_limit = 1\n"
                "[realms]\n " + realm_ + " = {\n  kdc = 127.0.0.1:" + p + "\n }\n"
                "[domain_realm]\n 127.0.0.1 = " + realm_ + "\n");
  WriteText(dir_ + "/kdc.conf", "[kdcdefaults]\n kdc_listen = 127.0.0.1:" + p + "\n kdc_tcp_listen = 127.0.0.1:" +
                                    p + "\n[realms]\n " + realm_ + " = {\n  database_name = " + dir_ +
                                    "/principal\n  key_stash_file = " + dir_ + "/stash\n  acl_file = " + dir_ +
                                    "/kadm5.acl\n  max_life = 1h\n }\n[logging]\n kdc = FILE:" + dir_ +
                                    "/kdc.log\n");
  WriteText(dir_ + "/kadm5.acl", "");
  // A destructor does not run for an object whose constructor throws, so the process and folder
  // are cleaned up here.
  try {
    // The database must exist before krb5kdc starts. -s stashes the master key, which lets the KDC
    // start unattended although the password is not kept.
    Run({"/usr/sbin/kdb5_util", "-r", realm_, "create", "-s", "-P", RandomPassword()});
    // -n keeps krb5kdc in the foreground, so pid_ is the KDC itself and Stop can signal it.
    pid_ = Spawn({"/usr/sbin/krb5kdc", "-n", "-r", realm_}, dir_, dir_ + "/krb5kdc.out", "");
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Accepts(port_)) {
      // With WNOHANG, waitpid answers 0 while the KDC runs, so an early exit ends the wait without
      // using up the ten seconds.
      if (std::chrono::steady_clock::now() > until || waitpid(pid_, nullptr, WNOHANG) == pid_)
        throw std::runtime_error("fake KDC: krb5kdc did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  } catch (...) {
    Stop();
    throw;
  }
}

FakeKdc::~FakeKdc() { Stop(); }

// Each part resets its own state, so a second call does nothing. The KDC is reaped before its
// folder is deleted, and the error_code overload keeps a failed deletion from throwing out of the
// destructor.
void FakeKdc::Stop() {
  for (const auto& [name, value] : savedEnvironment_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  savedEnvironment_.clear();
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    dir_.clear();
  }
}

// Blocks until the tool ends; a nonzero exit and death by signal both throw.
void FakeKdc::Run(const std::vector<std::string>& args, const std::string& input) const {
  pid_t pid = Spawn(args, dir_, dir_ + "/tools.out", input);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  // The folder goes with the KDC: the tool's last words travel in the exception.
  std::ifstream f(dir_ + "/tools.out", std::ios::binary);
  std::string out((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Keeps the tail, since runs append to one log and the latest output is last: of 1000 bytes,
  // those from 400 on.
  if (out.size() > 600) out = out.substr(out.size() - 600);
  throw std::runtime_error("fake KDC: " + args[0] + " failed: " + out);
}

void FakeKdc::Admin(const std::string& query) const {
  // kadmin.local opens the database directly, so no admin server or password is needed. It splits
  // the query at blanks, so an unquoted name or password must not contain any.
  Run({"/usr/sbin/kadmin.local", "-r", realm_, "-q", query});
}

void FakeKdc::AddUser(const std::string& name, const std::string& password) {
  Admin("addprinc -pw " + password + " " + name);
}

std::string FakeKdc::AddService(const std::string& principal) {
  std::string file = principal;
  for (char& c : file)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  std::string keytab = dir_ + "/" + file + ".keytab";
  Admin("addprinc -randkey " + principal);
  // The principal must exist by now. ktadd gives it a new random key and writes that key to the
  // keytab.
  Admin("ktadd -k " + keytab + " " + principal);
  return keytab;
}

void FakeKdc::Kinit(const std::string& name, const std::string& password) {
  // kinit reads the password as a line from standard input; KRB5CCNAME in the tool environment
  // sends the tickets to CacheName().
  Run({"/usr/bin/kinit", name}, password + "\n");
}

std::map<std::string, std::string> FakeKdc::Environment() const {
  return {{"KRB5_CONFIG", ConfigFile()}, {"KRB5CCNAME", CacheName()}, {"KRB5RCACHETYPE", "none"}};
}

void FakeKdc::UseInThisProcess() {
  for (const auto& [name, value] : Environment()) {
    // Only the first call saves the old values; otherwise a second would record the KDC's own
    // settings as the ones to restore. nullopt marks a variable that was unset, which Stop removes
    // again instead of leaving it empty.
    if (!savedEnvironment_.count(name)) {
      const char* old = std::getenv(name.c_str());
      savedEnvironment_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name.c_str(), value.c_str(), 1);
  }
}

}  // namespace zarn::fakes
