// The zarnmemcache module as scripts use it: the built zarn-get runs a script
// against a cache server of this process (scrubbed environment, own base folder).
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "connections/uzarnmemcache.h"
#include "platform/identity.h"
#include "platform/socket.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/fakes/fake_idp.h"
#include "tests/fakes/fake_tcp_listener.h"
#include "tests/python/python_home.h"
#include "tests/cli/zarnget_in_folder.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// The cache server lives in the test process and the client in a child zarn-get, so both must
// agree on the profile folder where the login token is exchanged. The fixture builds that setting
// for each test.
class MemcacheModule : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "B");
    fs::create_directories(dir / "H");
    fs::create_directories(dir / "root");
    test::MakePythonHome(dir / "B");
    // The login writes the token file into this profile folder (the script's user).
    test::WriteFile(dir / "root/identity.json",
                    nlohmann::json{{"profiles", {{platform::GetCurrentUserSid(), dir / "H"}}}}.dump());
  }

  // Passes the code itself as the argument of run. A bad status is recorded without stopping, so
  // the caller's comparison still reports what was printed.
  std::vector<std::string> Script(const std::string& code) {
    result = test::RunZarnGetIn(dir.path(), {"run", code});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return test::Lines(result.out);
  }

  static std::unique_ptr<TZarnMemcacheServer> Server(bool requireToken) {
    TZarnMemcacheServerOptions o;
    // Port 0 lets the system choose a free port; tests read the real one back through Port().
    o.port = "0";
    o.requireToken = requireToken;
    o.workers = 2;
    return std::make_unique<TZarnMemcacheServer>(o);
  }

  test::TempDir dir;
  // The server of this process reads the same stand-in profiles.
  test::EnvVar root{"ZARN_PLATFORM_ROOT", (dir / "root").c_str()};
  test::ProcessResult result;
};

TEST_F(MemcacheModule, ClientTypeAgainstTheServer) {
  auto server = Server(true);
  // Kept as text because it is needed again after the server is gone.
  const std::string port = std::to_string(server->Port());
  auto lines = Script(
      "import zarnmemcache as m\n"
      "c = m.ZarnMemcacheClient(port='" + port + "', timeout=5000)\n"
      "print(repr(c), str(c), c.set('a', 'v'), c.get('a'), c.get('x'), c.get('x', ''), c.get('x', 'd'))\n"
      "print(c.exists('a'), c.exists('x'), c.count(), c.set('b', b'\\x00\\xff', 60), c.get('b'), c.count())\n"
      "print(c.delete('a'), c.last_error, c.delete('x'), c.last_error, c.set('b', None), c.count())\n"
      "print(len(c.token) > 20, type(c.user()).__name__, m.ZarnMemcacheClient.__doc__.splitlines()[0])\n"
      "for bad in (lambda: c.get(), lambda: c.set('k'), lambda: c.exists(), lambda: m.ZarnMemcacheClient(port=1)):\n"
      "    try:\n"
      "        bad()\n"
      "    except TypeError as e:\n"
      "        print(str(e).split('(')[0].split(' ')[0])\n");
  // The counts follow the calls: 1 after a, 2 after b, and 0 once a is deleted and b is set to
  // None, which removes it. An empty default comes back as b'' and so differs from None, which
  // means no default. The last entries show the method names that Python's TypeError gives for
  // wrong arguments.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "ZarnMemCacheClient ZarnMemCacheClient True b'v' None b'' b'd'",
                       "True False 1 True b'\\x00\\xff' 2",
                       "True DELETED a True NOT_FOUND x True 0",
                       "True str TPyZarnMemCacheClient.__init__(port='11212', use_tls: bool=False, timeout: int=10000)",
                       "ZarnMemCacheClient.get_value", "ZarnMemCacheClient.set_value", "ZarnMemCacheClient.has_key",
                       "TPyZarnMemCacheClient.__init__"}))
      << result.out << result.err;
  // The login leaves no token file behind in the profile.
  EXPECT_FALSE(fs::exists(dir / "H/memcachetoken"));

  // Stops the server, so the second script meets a port where it no longer listens.
  server.reset();
  lines = Script(
      "import zarnmemcache as m\n"
      "c = m.ZarnMemcacheClient(port='" + port + "', timeout=2000)\n"
      "print(c.get('a', 'd'), c.get('a'), c.set('x', None), c.set('x', 'v'), c.exists('x'), c.count())\n"
      "print(c.last_error != '')\n");
  // A lost server raises nothing in the script: reads fall back to the default, storing a value
  // gives False and the count is 0. Setting None still answers True.
  EXPECT_EQ(lines, (std::vector<std::string>{"b'd' None True False False 0", "True"})) << result.out << result.err;
}

TEST_F(MemcacheModule, WithoutTheTokenCheckTheTokenStaysEmpty) {
  auto server = Server(false);
  auto lines = Script("import zarnmemcache as m\n"
                      "c = m.ZarnMemcacheClient(port='" + std::to_string(server->Port()) + "')\n"
                      "print(c.set('a', 'v'), c.get('a'), repr(c.token))\n");
  // The empty repr shows that the client did its work without ever logging in.
  EXPECT_EQ(lines, std::vector<std::string>{"True b'v' ''"}) << result.out << result.err;
}

// A server that names a file of its choosing as the token file gets it neither read nor deleted.
TEST_F(MemcacheModule, RogueServerNamingAnotherFile) {
  test::TempDir elsewhere;
  test::WriteFile(elsewhere / "victim", "keep me");
  fakes::FakeHttpServer rogue;
  fakes::FakeAnswer named;
  // The login answer is the path of the token file, so this body points the client at the victim.
  named.body = elsewhere / "victim";
  rogue.Script("/login", named);
  auto lines = Script("import zarnmemcache as m\n"
                      "c = m.ZarnMemcacheClient(port='" + std::to_string(rogue.Port()) + "')\n"
                      "print(c.get('x', 'd'), c.last_error)\n");
  // The client gives up on the login, and the script just sees its default and the error text.
  EXPECT_EQ(lines, std::vector<std::string>{"b'd' Unable to get auth token"}) << result.out << result.err;
  EXPECT_EQ(test::ReadFile(elsewhere / "victim"), "keep me");
}

// --memcache serves for the run and tests itself first, with the token check on or asked off.
TEST_F(MemcacheModule, ToolStartsTheCacheForItsRun) {
  for (const char* auth : {"1", "0"}) {
    SCOPED_TRACE(auth);
    // The number is needed before the child starts, as it goes on the command line and into the
    // expected line.
    const int port = fakes::FreeLoopbackPort();
    result = test::RunZarnGetIn(dir.path(), {"--memcache=" + std::to_string(port),
                                             std::string("--memcache_auth=") + auth, "version"});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto lines = test::Lines(result.out);
    // Four lines come from the start of the cache, and at least one more from the version action.
    ASSERT_GE(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0], "ZarnMemcache server started on port " + std::to_string(port));
    // A date of 10 characters, a separator and a time of 8 make 19.
    EXPECT_EQ(lines[1].size(), 19u) << lines[1];  // the local time as ISO text
    EXPECT_EQ(lines[2], "OK started");
    EXPECT_EQ(lines[3], "Keys Count 1");
    // The connection must fail, as the cache ends with the run.
    EXPECT_FALSE(platform::TcpConnection::Connect("127.0.0.1", port, 1000)) << "still listening after the run";
  }
}

// While the action runs, the cache listens on loopback only and asks for a token unless
// --memcache_auth=0 (then the self-test's key and the count answer anyone).
TEST_F(MemcacheModule, TheRunsCacheAsOtherProcessesSeeIt) {
  struct Row {
    const char* auth;
    std::vector<std::string> answers;  // after the listening addresses
  };
  const Row rows[] = {{"1", {"401", "401"}}, {"0", {"200 $STARTED", "200 1"}}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.auth);
    const int port = fakes::FreeLoopbackPort();
    // The kernel tables list ports as four hex digits, so 8099 would appear as 1FA3, and state 0A
    // means listening. The first line of each table is a heading. In the second key %23 is an
    // encoded #, which would otherwise start a URL fragment.
    const std::string code =
        "import http.client\n"
        "hexport = '%04X' % " + std::to_string(port) + "\n"
        "listening = []\n"
        "for table in ('/proc/net/tcp', '/proc/net/tcp6'):\n"
        "    for line in open(table).readlines()[1:]:\n"
        "        local, state = line.split()[1], line.split()[3]\n"
        "        if state == '0A' and local.endswith(':' + hexport):\n"
        "            listening.append(local.split(':')[0])\n"
        "print(listening)\n"
        "for key in ('started', '_%23WMC_COUNT_'):\n"
        "    c = http.client.HTTPConnection('127.0.0.1', " + std::to_string(port) + ", timeout=5)\n"
        "    c.request('GET', '/?key=' + key)\n"
        "    r = c.getresponse()\n"
        "    print(r.status, r.read().decode() if r.status == 200 else '')\n";
    result = test::RunZarnGetIn(dir.path(), {"--memcache=" + std::to_string(port),
                                             std::string("--memcache_auth=") + row.auth, "run", code});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    auto lines = test::Lines(result.out);
    // Four start lines, the address list and one answer for each of the two keys; the indexes
    // below depend on this.
    ASSERT_EQ(lines.size(), 7u) << result.out << result.err;
    EXPECT_EQ(lines[3], "Keys Count 1");
    EXPECT_EQ(lines[4], "['0100007F']");
    for (size_t i = 0; i < 2; ++i) {
      std::string want = row.answers[i];
      // The self-test stored the time it printed on the second line, known only after the run, so
      // the placeholder of 8 characters is filled in here.
      if (auto at = want.find("$STARTED"); at != std::string::npos) want.replace(at, 8, lines[1]);
      while (!lines[5 + i].empty() && lines[5 + i].back() == ' ') lines[5 + i].pop_back();
      EXPECT_EQ(lines[5 + i], want);
    }
  }
}

// A port another program holds ends the run before its action, through the outer report.
TEST_F(MemcacheModule, AHeldPortEndsTheRunBeforeTheAction) {
  // Holds the port for the whole test, so the tool cannot bind it.
  test::FakeTcpListener holder;
  ASSERT_TRUE(holder.ok());
  const std::string port = std::to_string(holder.port());
  result = test::RunZarnGetIn(dir.path(), {"--memcache=" + port, "version"});
  EXPECT_EQ(result.status, 224) << result.out << result.err;
  auto lines = test::Lines(result.out);
  // Just the error and the code line: the version action printed nothing.
  ASSERT_EQ(lines.size(), 2u) << result.out;
  // Only the start is compared, because the rest is the reason why the port could not be opened.
  EXPECT_EQ(lines[0].rfind("Unable to start memcache server on 127.0.0.1:" + port + ": ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "1024 : Unexpected error");
  // The tool must not connect to the other program and mistake it for its own cache.
  EXPECT_EQ(holder.Accepted(), 0);
}

}  // namespace
}  // namespace zarn
