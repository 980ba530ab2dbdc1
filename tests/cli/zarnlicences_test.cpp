// The zarnlicences module in the built zarn-get: its Python check script (which
// compares against openssl) run as a separate process with a scrubbed environment,
// and the frame's own rows.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/crypto/authenticode_fixtures.h"
#include "tests/python/djoin_writer.h"
#include "tests/python/python_home.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// A finished run. The lines come from standard output alone; standard error stays in r.err.
struct TRun {
  test::ProcessResult r;
  std::vector<std::string> lines;
};

// Runs a program of the build folder in a new base and home. The command line is prefix, program,
// args, so a prefix can be a wrapper that ends by running what follows it. The folder is removed
// on return: callers get the status and the output, and a test that needs files during or after
// the run must keep them in a folder of its own.
TRun RunZarnGet(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {},
               const std::map<std::string, std::string>& extraEnv = {},
               const std::string& program = "zarn-get") {
  test::TempDir dir;
  fs::create_directories(dir / "B");
  fs::create_directories(dir / "H");
  test::MakePythonHome(dir / "B");
  std::vector<std::string> argv = prefix;
  // The child starts in H, so a relative build path would no longer lead to the program. canonical
  // makes it absolute, and throws if the program has not been built.
  argv.push_back(fs::canonical(test::BinaryDir() + "/" + program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> env = {
      {"PATH", "/usr/bin:/bin"}, {"HOME", dir / "H"}, {"ZARNBASEDIR", dir / "B"}, {"TMPDIR", dir / "H"}};
  // Applied after the defaults, so a caller can replace one of them: the namespace test passes a
  // longer PATH this way. The sanitizer options come later still and win over both.
  for (const auto& [k, v] : extraEnv) env[k] = v;
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  TRun run;
  run.r = test::RunProgram(argv, env, "", dir / "H");
  run.lines = test::Lines(run.r.out);
  return run;
}

// Runs a check script and judges it by its last line, its exit status and its standard error. "12
// passed, 0 failed" is accepted and "12 passed, 10 failed" is not, because the text searched for
// includes the comma before the 0. The sanitizer texts are looked for separately, since UBSan by
// default reports a "runtime error" and lets the program go on to a normal exit.
void ExpectScriptPasses(const char* script, const std::vector<std::string>& prefix = {},
                        const std::map<std::string, std::string>& extraEnv = {}) {
  TRun run = RunZarnGet({test::SourceDir() + "/tests/fixtures/python/" + script}, prefix, extraEnv);
  ASSERT_FALSE(run.lines.empty()) << run.r.err;
  EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  const std::string& last = run.lines.back();
  EXPECT_NE(last.find(" passed, 0 failed"), std::string::npos) << run.r.out << run.r.err;
  EXPECT_EQ(run.r.err.find("AddressSanitizer"), std::string::npos) << run.r.err;
  EXPECT_EQ(run.r.err.find("runtime error"), std::string::npos) << run.r.err;
}

TEST(ZarnLicences, CryptoChecks) { ExpectScriptPasses("zarnlicences_checks.py"); }

// Signed documents, packages and programs, judged by openssl and osslsigncode; the
// signed test programs are the authenticode tests' own, their root trusted here.
TEST(ZarnLicences, SigningChecks) {
  // A missing compiler fails the test instead of skipping it.
  ASSERT_FALSE(std::string(ZARN_MINGW_GCC).empty()) << "mingw-w64 is not installed";
  const auto& F = test::AuthenticodeFixtures::Get();
  // This folder becomes the platform root of the run, so the fixtures' root certificate is trusted
  // there and nowhere else on the machine. It has to outlive the script, hence a local of the
  // test.
  test::TempDir root;
  fs::create_directories(root / "certstore");
  fs::copy_file(F / "root.pem", root / "certstore/ROOT.pem");
  ExpectScriptPasses("zarnlicences_signing_checks.py", {},
                     {{"ZARN_PE_FIXTURES", F.Dir()}, {"ZARN_PLATFORM_ROOT", root.path()}});
}

TEST(PyZarnPackage, PackageEntryChecks) { ExpectScriptPasses("pyzarnpackage_checks.py"); }

TEST(ZarnLicences, ArchivesAndDesktop) { ExpectScriptPasses("zarnlicences_desktop.py"); }

TEST(ZarnLicences, SettingsAndJsonConfigs) { ExpectScriptPasses("zarnlicences_settings.py"); }

TEST(ZarnLicences, CodesQrAndUnzip) { ExpectScriptPasses("zarnlicences_codes.py"); }

TEST(ZarnLicences, TextJsonTemplatesAndExpressions) { ExpectScriptPasses("zarnlicences_text.py"); }

// Host facts in a network namespace of their own: a fresh sysfs shows only its veth pair.
TEST(ZarnLicences, HostFactsInNetworkNamespace) {
  // Tries the same unshare flags as the real run, so a machine that forbids either namespace skips
  // the test. The mount namespace is needed because the setup mounts over /sys and /run, which
  // would otherwise change the host.
  if (test::RunProgram({"/usr/bin/unshare", "-n", "-m", "true"}, {{"PATH", "/usr/bin:/bin"}}, "", "/").status != 0)
    GTEST_SKIP() << "no network namespaces here";
  // sysfs shows the interfaces of the network namespace it was mounted in, hence the new mount.
  // The lease file is named after the interface index of v0, so it can be written only once the
  // link exists. The steps are joined by &&, so a failed one ends the shell with an error before
  // the script starts; exec then makes the tool's exit status that of the whole command.
  const std::string setup =
      "mount -t sysfs sysfs /sys && ip link add v0 type veth peer name v1 && ip addr add 10.9.0.1/24 dev v0 && "
      "ip link set v0 up && ip link set v1 up && mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/netif/leases && "
      "printf 'ADDRESS=10.9.0.1\\nSERVER_ADDRESS=10.9.0.254\\n' >/run/systemd/netif/leases/$(cat "
      "/sys/class/net/v0/ifindex) && exec \"$@\"";
  // The last "sh" becomes $0 of the shell, so "$@" begins with the path of zarn-get. Without it
  // the program path would be taken as $0 and dropped.
  ExpectScriptPasses("zarnlicences_checks.py", {"/usr/bin/unshare", "-n", "-m", "/bin/sh", "-c", setup, "sh"},
                     {{"ZARN_NETNS_TEST", "1"}, {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}});
}

// A blob of the domain join writer, as base64 text and as a UTF-16 file of it.
TEST(ZarnLicences, DomainJoinBlob) {
  // Holds the blob files that the Python code opens by absolute path; the run itself has another
  // folder.
  test::TempDir dir;
  // The 1104 handed to JoinProv3Part is what the expected output shows as 'rid': 1104.
  test::WriteFile(dir / "blob.bin",
                  test::ProvisionData({{1, test::Win7Blob()},
                                       {2, test::PackageBlob({{test::kJoinProv3PartType, test::JoinProv3Part(1104)}})}}));
  // The text file starts with the bytes ff fe, the UTF-16 little-endian byte order mark. Printing
  // a == b shows that both inputs decode alike, and the list() calls show the order of the keys.
  const std::string code =
      "import base64, zarnlicences as z\n"
      "t = base64.b64encode(open(r'" + (dir / "blob.bin") + "', 'rb').read()).decode()\n"
      "open(r'" + (dir / "blob.txt") + "', 'wb').write(b'\\xff\\xfe' + t.encode('utf-16-le'))\n"
      "a = z.get_djoin_infos(base64=t)\n"
      "b = z.get_djoin_infos(filename=r'" + (dir / "blob.txt") + "')\n"
      "print(a == b, list(a), list(a['machine']), list(a['domain']), list(a['domain_controller']))\n"
      "print(a['machine'])\n"
      "print(a['domain'])\n"
      "print(a['domain_controller'])\n";
  TRun run = RunZarnGet({"run", code});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  // Backslashes are escaped twice, by C++ and by Python's repr: eight here are four in the output
  // and two in the value, \\dc1.corp.example. The flags are above 2147483647 and so must be read
  // as unsigned; as a signed 32-bit number they would print as -536870403.
  EXPECT_EQ(run.lines, (std::vector<std::string>{
                           "True ['machine', 'domain', 'domain_controller'] ['domain', 'name', 'password', 'rid', "
                           "'client_site_name'] ['netbios_name', 'dns_name', 'forest_name', 'GUID', 'SID'] ['name', "
                           "'address', 'address_type', 'flags', 'site_name']",
                           "{'domain': 'corp.example', 'name': 'PC42', 'password': 's3cret!', 'rid': 1104, "
                           "'client_site_name': 'Branch'}",
                           "{'netbios_name': 'CORP', 'dns_name': 'corp.example', 'forest_name': 'example', 'GUID': "
                           "'76543210-ba98-fedc-0123-456789abcdef', 'SID': 'S-1-5-21-22-23-24'}",
                           "{'name': '\\\\\\\\dc1.corp.example', 'address': '\\\\\\\\10.0.0.1', 'address_type': 1, "
                           "'flags': 3758096893, 'site_name': 'Default-First-Site'}"}))
      << run.r.out << run.r.err;
}

// The battery probe as scripts see it, on a fixture platform root.
TEST(ZarnLicences, BatteryInfosOnFixtureTrees) {
  test::TempDir root;
  // Without an argument the call gives an empty list when there is no battery, but index 0 still
  // gives one record to read: count 0, on the main line, empty status.
  const std::string code =
      "import json, zarnlicences as z\n"
      "b = z.get_battery_infos(0)[0]\n"
      "print(json.dumps(z.get_battery_infos()), b['battery_count'], b['on_main_line'], repr(b['battery_status']))\n";
  // Writes one file per attribute, ending in a newline as sysfs files do.
  auto supply = [&](const std::string& name, const std::map<std::string, std::string>& attrs) {
    for (const auto& [key, value] : attrs) test::WriteFile(root / ("power_supply/" + name + "/" + key), value + "\n");
  };
  fs::create_directories(root / "power_supply");
  TRun empty = RunZarnGet({"run", code}, {}, {{"ZARN_PLATFORM_ROOT", root.path()}});
  EXPECT_EQ(empty.lines, std::vector<std::string>{"[] 0 True ''"}) << empty.r.out << empty.r.err;

  supply("AC", {{"type", "Mains"}, {"online", "1"}});
  // With voltage_now at 0 the expected current_ma is 0. The date parts 2019, 3 and 5 come out as
  // 5.3.2019, day first and without leading zeros.
  supply("BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"energy_full", "50000000"},
                  {"energy_now", "25000000"}, {"voltage_now", "0"}, {"capacity", "50"},
                  {"manufacture_year", "2019"}, {"manufacture_month", "3"}, {"manufacture_day", "5"}});
  // Also of type Battery, but its scope is Device: the length and battery_count below stay at 1,
  // and its Discharging does not show in the status.
  supply("mouse", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}});
  const std::string charging =
      "import zarnlicences as z\n"
      "all = z.get_battery_infos()\n"
      "b = all[0]\n"
      "print(len(all), b['battery_count'], b['power_status'], b['on_main_line'], b['current_ma'])\n"
      "print(b['battery_status'])\n"
      "print(b['manufacture_date'])\n";
  TRun one = RunZarnGet({"run", charging}, {}, {{"ZARN_PLATFORM_ROOT", root.path()}});
  EXPECT_EQ(one.r.status, 0) << one.r.err;
  EXPECT_EQ(one.lines, (std::vector<std::string>{"1 1 Charging True 0",
                                                 "System is powered on main AC line, Charging, Battery saver OFF",
                                                 "5.3.2019"}))
      << one.r.out << one.r.err;
}

// The uptime differs from run to run, so just its type is compared.
TEST(ZarnLicences, FrameConstants) {
  TRun run = RunZarnGet({"run", "import zarnlicences as z; print(z.zlmToken, z.zlmX509, type(z.uptime(1, 2)).__name__)"});
  EXPECT_EQ(run.r.status, 0) << run.r.err;
  EXPECT_EQ(run.lines, std::vector<std::string>{"5 6 int"}) << run.r.err;
}

// A module that throws while it is built ends the engine start with 210 and its message.
TEST(ZarnLicences, ModuleConstructionFailureEndsWith210) {
  // Uses another program of the build folder, whose module throws. The message may be on either
  // stream; the missing "ran" shows that the user's code was never reached.
  TRun run = RunZarnGet({"run", "print('ran')"}, {}, {}, "tests/cli/zarn-get-failing-module");
  EXPECT_EQ(run.r.status, 210) << run.r.out << run.r.err;
  EXPECT_NE((run.r.out + run.r.err).find("zarnlicences construction failed on purpose"), std::string::npos)
      << run.r.out << run.r.err;
  EXPECT_EQ(run.r.out.find("ran"), std::string::npos) << run.r.out;
}

}  // namespace
}  // namespace zarn
