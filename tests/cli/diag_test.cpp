// Version, configuration file, DNS, port, file hash and firmware words of zarn-get,
// each run as its own process against fakes and outside tools.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/cli/cli_rows.h"
#include "tests/fakes/fake_dns.h"
#include "tests/fakes/fake_tcp_listener.h"
#include "tests/support/smbios_builder.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::CliRow;
using test::Words;

// Runs a row in a folder the caller owns, so a test can plant files there before the run and read
// what the program left behind after it. The trace puts the row's name on failures reported from
// the helper.
void RunIn(const test::TempDir& base, const CliRow& row) {
  SCOPED_TRACE(row.name);
  test::CheckCliResult(row, test::RunCliRow(row, base), base.path());
}

// Shell output ends with a line end that would spoil comparisons and paths built from it. Only
// trailing line ends and blanks go; leading ones stay.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// ---- version ----------------------------------------------------------------

// The libcrypto that the dynamic loader gives the program.
std::string LddCryptoPath() {
  // A line such as "libcrypto.so.3 => /lib/libcrypto.so.3 (0x7f00)" gives "/lib/libcrypto.so.3".
  // Lines without an arrow are passed over, and the result is empty if no line fits, which the
  // caller has to check.
  for (const std::string& line : test::Lines(test::Shell("ldd " + test::ZarnGet()))) {
    size_t arrow = line.find("=> ");
    if (line.find("libcrypto.so") == std::string::npos || arrow == std::string::npos) continue;
    // Three characters are the length of the arrow and its blank, so the path starts right after
    // them.
    std::string path = line.substr(arrow + 3);
    return path.substr(0, path.find(" ("));
  }
  return "";
}

// The crypto path must equal what the loader reports, a source apart from the program's own
// answer. The version is four dotted numbers, and build_version adds a dash and eight hex digits
// to that form.
TEST(VersionWord, DocumentAndLines) {
  const std::string crypto = LddCryptoPath();
  ASSERT_FALSE(crypto.empty());
  test::CheckCliRow({.name = "document",
                     .args = {"--json", "version"},
                     .json = {{"/result/zarn-get/path", "?"},
                              {"/result/zarn-get/version", "~\"[0-9]+(\\.[0-9]+){3}\""},
                              {"/result/build_version", "~\"[0-9]+(\\.[0-9]+){3}-[0-9a-f]{8}\""},
                              {"/result/openssl-crypto/path", "\"" + crypto + "\""},
                              {"/result/openssl-crypto/version", "~\"OpenSSL 3\\..*\""},
                              {"/result/openssl-ssl/path", "~\".*/libssl\\.so.*\""}},
                     .absentKeys = {"/result/libpython"}});
  test::CheckCliRow({.name = "lines",
                     .args = {"version"},
                     .lines = {"zarn-get: *", "build_version: *", "openssl: OpenSSL 3.*", ""},
                     .outHas = {" ()\n"}});
  test::CheckCliRow({.name = "-v is the version word",
                     .args = {"--json", "-v"},
                     .json = {{"/result/build_version", "?"}}});
}

TEST(VersionWord, PythonRuntimeOfTheBaseFolder) {
  const std::string lib = "/usr/lib/x86_64-linux-gnu/libpython3.11.so.1.0";
  // The expected values are tied to Python 3.11 at this path, so a machine without that library
  // skips the test instead of failing it.
  if (!test::FileExists(lib)) GTEST_SKIP() << "no " << lib;
  test::TempDir base;
  // A link is enough to make the installed library appear in the run's base folder under its own
  // name.
  fs::create_symlink(lib, base / "libpython3.11.so.1.0");
  RunIn(base, {.name = "libpython",
               .args = {"--json", "version"},
               .json = {{"/result/libpython", "~\"3\\.11\\.[0-9]+\""}}});
  // The printed label stays python311.dll even though the file found here is a .so library; the
  // JSON key for the same fact is libpython.
  RunIn(base, {.name = "fixed label", .args = {"version"}, .outHas = {"\npython311.dll: 3.11."}});
}

// ---- open-config, .ini ------------------------------------------------------

const char kRecordingOpener[] = "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";

TEST(OpenConfigWord, OpensTheFileAsOneArgument) {
  for (const char* word : {"open-config", ".ini"}) {
    // Each word gets a new folder, so the argument file left by the first run can't satisfy the
    // check of the second.
    test::TempDir base;
    RunIn(base, {.name = word,
                 .args = {word},
                 .files = {{"opener.sh", kRecordingOpener}, {"p/shell_open", "$B/opener.sh"}},
                 .lines = {"$B/zarn-get.ini", ""},
                 .executables = {"opener.sh"}});
    // The opener writes one line per argument into a file named after itself. A path split into
    // two arguments would give two lines and fail here. The line end inside the literal is the one
    // printf adds after the path.
    EXPECT_EQ(test::ReadFile(base / "opener.sh.args"), base / "zarn-get.ini\n");
  }
  // The opener /bin/false exits with a failure, yet the document still reports exit_code 0 and the
  // file's name.
  test::CheckCliRow({.name = "failing opener still names the file",
                     .args = {"--json", "open-config"},
                     .files = {{"p/shell_open", "/bin/false"}},
                     .json = {{"config_filename", "\"$B/zarn-get.ini\""}, {"exit_code", "0"}}});
}

// ---- dnsdebug -----------------------------------------------------------------

TEST(DnsDebugWord, AsksTheServersOfResolvConf) {
  // Only two names are scripted. The _zarnserver name has no script, which is why srv_zarnserver
  // is expected as an empty list.
  test::FakeDns dns({{"_zarn._tcp.corp.example", test::FakeDns::Srv},
                     {"zarn.corp.example", test::FakeDns::Cname}});
  // The fake listens on a port of its own, so the nameserver line has to carry address and port
  // together.
  const std::string server = "127.0.0.1:" + std::to_string(dns.port());
  // The expected order is by priority and then by weight, both rising: dc3 with 5 and 10, dc2 with
  // 5 and 50, dc1 with 10 and 0. The result is compared as a whole, so an extra or missing key
  // matters too.
  test::CheckCliRow(
      {.name = "records in order",
       .args = {"--json", "dnsdebug"},
       .files = {{"p/resolv.conf", "nameserver " + server + "\nnameserver 192.0.2.1\nsearch corp.example\n"},
                 {"zarn-get.ini", "[global]\nrepo_url=https://repo.example/zarn\n"}},
       .json = {{"result",
                 "{\"dnsdomain\":\"corp.example\",\"mainrepourl\":\"https://repo.example/zarn\","
                 "\"srv_zarn\":[{\"name\":\"dc3.example.org\",\"port\":88,\"priority\":5,\"weight\":10},"
                 "{\"name\":\"dc2.example.org\",\"port\":636,\"priority\":5,\"weight\":50},"
                 "{\"name\":\"dc1.example.org\",\"port\":389,\"priority\":10,\"weight\":0}],"
                 "\"srv_zarnserver\":[],\"cname_zarn\":[\"real.example.org\"],"
                 "\"dnsserver\":[\"" + server + "\",\"192.0.2.1\"]}"}}});
  // An empty list in the document could also mean that the question was left out. The fake's own
  // record shows that the three names were really asked for.
  Words asked = dns.Queries();
  for (const char* name : {"_zarn._tcp.corp.example", "_zarnserver._tcp.corp.example", "zarn.corp.example"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), name), asked.end()) << name;
  // Without a search line the domain is empty, and without repo_url the repository address is
  // zarn_server with /zarn added.
  test::CheckCliRow({.name = "repository from the server",
                     .args = {"--json", "dnsdebug"},
                     .files = {{"p/resolv.conf", "nameserver " + server + "\n"},
                               {"zarn-get.ini", "[global]\nzarn_server=https://srv.example\n"}},
                     .json = {{"/result/dnsdomain", "\"\""},
                              {"/result/mainrepourl", "\"https://srv.example/zarn\""}}});
}

// ---- checkport ------------------------------------------------------------------

TEST(CheckPortWord, OpenClosedAndUsage) {
  // The listener must stay alive until the count at the end, because the "open" row connects to it
  // from another process.
  test::FakeTcpListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string open = "127.0.0.1:" + std::to_string(listener.port());
  const std::string closed = "127.0.0.1:" + std::to_string(test::UnusedTcpPort());
  // The exit status in the failing rows is the printed error number less 800: 1003 gives 203 and
  // 1023 gives 223. The row without a port expects that nothing on the test machine listens on
  // 443.
  const std::vector<CliRow> rows = {
      {.name = "open", .args = {"checkport", open}, .lines = {open + ": true", ""}},
      {.name = "closed",
       .args = {"checkport", closed},
       .status = 203,
       .lines = {closed + ": false", "", "1003 : Port not opened"}},
      {.name = "no port means 443",
       .args = {"checkport", "127.0.0.1"},
       .status = 203,
       .lines = {"127.0.0.1:443: false", "", "1003 : Port not opened"}},
      {.name = "usage",
       .args = {"checkport"},
       .status = 223,
       .lines = {"Usage: checkport <host>[:<port>]", "", "1023 : Bad command line"}},
  };
  for (const CliRow& row : rows) test::CheckCliRow(row);
  // One connection in total: the "open" row makes it, and the other rows name different ports or
  // no host at all.
  EXPECT_EQ(listener.Accepted(), 1);
}

// Ports outside 1-65535 would wrap around in the socket layer (70000 is 4464).
TEST(CheckPortWord, HostilePortsConnectNowhere) {
  // Both 70000 - 65536 and 135536 - 2 * 65536 are 4464, so a port cut to 16 bits would reach this
  // listener.
  test::FakeTcpListener wrapped(4464);
  // Asking for port 0 lets the system choose a free one. Adding 65536 to that number below gives a
  // second value that would wrap to a live listener, even where 4464 is taken.
  test::FakeTcpListener zero(0);
  // Besides numbers out of range, the list holds text that a lenient parser would accept in part:
  // "4464 " and "+4464x" both begin with a usable number, and 99999999999 doesn't fit in 32 bits.
  const Words ports = {"70000", "135536", "65536", "0", "-1", "x", "", "4464 ", "+4464x",
                       "99999999999", std::to_string(65536 + zero.port())};
  for (const std::string& port : ports) {
    test::CheckCliRow({.name = "port " + port,
                       .args = {"checkport", "127.0.0.1:" + port},
                       .status = 224,
                       .lines = {"Error: EConvertError \"" + port + "\" is an invalid integer", "",
                                 "1024 : Unexpected error"}});
  }
  // Another program may already hold the fixed port 4464, and then there is no listener whose
  // count could be judged.
  if (wrapped.ok()) EXPECT_EQ(wrapped.Accepted(), 0);
  EXPECT_EQ(zero.Accepted(), 0);
}

// ---- check-file-hash ------------------------------------------------------------

const char kMd5[] = "b1946ac92492d2347c6235b4d2611184";
// These digests belong to the text "hello" with its line end, which the rows below write into
// their files. Changing that content means changing the three constants as well.
const char kSha1[] = "f572d396fae9206628714fb2ce00f72e94f2258f";
const char kSha256[] = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";

std::string Upper(std::string s) {
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and char may be signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CheckFileHashWord, NamesCarryTheHash) {
  // The prefix "x_" takes two characters, so the 64 digits of the hash start at index 2. The
  // substr(2, 64) calls in the rows rely on this.
  const std::string sha = std::string("x_") + kSha256 + ".bin";
  std::string wrong = sha;
  // Index 10 is the ninth digit of the hash, here a 2, which becomes 0. The replacement is again a
  // hex digit, so the name still holds a well-formed hash of 64 digits and only the comparison can
  // fail.
  wrong[10] = wrong[10] == '0' ? '1' : '0';
  const std::string threeDigests = std::string("md5: ") + kMd5 + "  sha1: " + kSha1 + "  sha256: " + kSha256;
  // This has the length of a SHA-256 but holds no hex digit. The row that uses it expects a
  // mismatch that shows the three digests together instead of one.
  const std::string notHex(64, 'z');
  // The status separates the failures: 229 when there is no hash to compare with, 230 when the
  // hash differs, 224 for an unreadable file and 223 without a file argument. A given --hashtype
  // turns the check into a display, so the row with the changed digit expects no failure status
  // there. In that row the type says md5, but the 64 digits in the name select SHA-256.
  const std::vector<CliRow> rows = {
      {.name = "sha256 in the name",
       .args = {"check-file-hash", "$B/" + sha},
       .files = {{sha, "hello\n"}},
       .outHas = {"$B/" + sha + ": OK Hash " + kSha256 + "\n"}},
      {.name = "capitals match too",
       .args = {"check-file-hash", "$B/x_" + Upper(kSha256) + ".bin"},
       .files = {{"x_" + Upper(kSha256) + ".bin", "hello\n"}},
       .outHas = {": OK Hash " + std::string(kSha256) + "\n"}},
      {.name = "md5 and sha1 by length",
       .args = {"--json", "check-file-hash", "$B/a_" + std::string(kMd5) + ".bin", "$B/b_" + std::string(kSha1) + ".txt"},
       .files = {{"a_" + std::string(kMd5) + ".bin", "hello\n"}, {"b_" + std::string(kSha1) + ".txt", "hello\n"}},
       .json = {{"result", "{\"$B/a_" + std::string(kMd5) + ".bin\":true,\"$B/b_" + kSha1 + ".txt\":true}"}}},
      {.name = "one changed digit",
       .args = {"check-file-hash", "$B/" + wrong},
       .files = {{wrong, "hello\n"}},
       .status = 230,
       .outHas = {"$B/" + wrong + ": ERROR Hash " + kSha256 + ", expected: " + wrong.substr(2, 64) + "\n",
                  "\n1030 : Check file hash failed\n"}},
      {.name = "no hash in the name",
       .args = {"--json", "check-file-hash", "$B/plain.bin"},
       .files = {{"plain.bin", "hello\n"}},
       .status = 229,
       .json = {{"result", "{\"$B/plain.bin\":false}"}}},
      {.name = "no hash in the name, line",
       .args = {"check-file-hash", "$B/plain.bin"},
       .files = {{"plain.bin", "hello\n"}},
       .status = 229,
       .outHas = {"$B/plain.bin: ERROR Hash not found in filename. Provide ot with the --hash= arg\n"}},
      {.name = "the option gives the hash",
       .args = {"--json", "--hash=" + std::string(kSha1), "check-file-hash", "$B/plain.bin"},
       .files = {{"plain.bin", "hello\n"}},
       .json = {{"result", "{\"$B/plain.bin\":true}"}}},
      {.name = "64 letters that are no digest",
       .args = {"check-file-hash", "$B/y_" + notHex + ".bin"},
       .files = {{"y_" + notHex + ".bin", "hello\n"}},
       .status = 230,
       .outHas = {": ERROR Hash " + threeDigests + ", expected: " + notHex + "\n"}},
      {.name = "an unknown type shows all three",
       .args = {"--json", "--hashtype=crc", "check-file-hash", "$B/plain.bin"},
       .files = {{"plain.bin", "hello\n"}},
       .json = {{"result", "{\"$B/plain.bin\":\"" + threeDigests + "\"}"}}},
      {.name = "type with an expected hash only displays; the length picks the digest",
       .args = {"--hashtype=md5", "check-file-hash", "$B/" + wrong},
       .files = {{wrong, "hello\n"}},
       .outHas = {": (expected " + wrong.substr(2, 64) + "): " + kSha256 + "\n"}},
      {.name = "masks in name order",
       .args = {"--json", "--hashtype=sha1", "check-file-hash", "$B/d/*.txt"},
       .files = {{"d/b.txt", "hello\n"}, {"d/a.txt", "hello\n"}, {"d/c.bin", "x"}},
       .json = {{"result", "{\"$B/d/a.txt\":\"" + std::string(kSha1) + "\",\"$B/d/b.txt\":\"" + kSha1 + "\"}"}}},
      {.name = "a mask that matches nothing", .args = {"check-file-hash", "$B/none*.bin"}},
      {.name = "missing file",
       .args = {"check-file-hash", "$B/gone_" + std::string(kMd5) + ".bin"},
       .status = 224,
       .outHas = {"Unable to read file $B/gone_" + std::string(kMd5) + ".bin"}},
      {.name = "no argument",
       .args = {"check-file-hash"},
       .status = 223,
       .lines = {"Missing file filenames", "", "1023 : Bad command line"}},
  };
  for (const CliRow& row : rows) test::CheckCliRow(row);
}

TEST(CheckFileHashWord, TypeSha256PrintsWhatOpensslPrints) {
  test::TempDir base;
  test::WriteFile(base / "one.bin", "hello\n");
  // SHA-256 works on blocks of 64 bytes, so 100000 bytes need well over a thousand of them, while
  // the first file fits in one.
  test::WriteFile(base / "two.bin", std::string(100000, '\x07'));
  test::ProcessResult r = test::RunCliRow(
      {.args = {"--hashtype=sha256", "check-file-hash", base / "one.bin", base / "two.bin"}}, base);
  EXPECT_EQ(r.status, 0) << r.out;
  for (const char* name : {"one.bin", "two.bin"}) {
    // With -r openssl prints the digest first, then a blank and the file name, so the text before
    // the first blank is the digest.
    std::string dgst = Trim(test::Shell("openssl dgst -sha256 -r '" + (base / name) + "'"));
    std::string digest = dgst.substr(0, dgst.find(' '));
    // If openssl is missing or fails, its output holds no digest of 64 digits. Stopping here
    // reports that instead of blaming zarn-get.
    ASSERT_EQ(digest.size(), 64u) << dgst;
    EXPECT_NE(r.out.find(base / name + ": " + digest + "\n"), std::string::npos) << r.out;
  }
}

// ---- firmware facts -------------------------------------------------------------

// A BIOS structure, a system structure and the end marker.
std::string FirmwareTable() {
  // The hex offsets count from the start of a structure, whose first four bytes are its header.
  // The vectors hold only what follows, hence the "- 4" on each direct index; Put16 is given the
  // offset unreduced.
  test::TableBuilder t;
  test::Bytes bios(0x1A - 4, 0);
  // Text isn't stored in the structure itself. The byte is a number, counted from 1, into the
  // strings passed to Add, so 1 means "Synth Firmware Ltd." and 2 means "SF-4.2.1".
  bios[0x04 - 4] = 1;  // vendor
  bios[0x05 - 4] = 2;  // version
  test::Put16(bios, 0x06, 0xE800);
  bios[0x08 - 4] = 3;  // release date
  bios[0x09 - 4] = 0xFF;
  bios[0x14 - 4] = 5;
  bios[0x15 - 4] = 17;
  t.Add(0, bios, {"Synth Firmware Ltd.", "SF-4.2.1", "01/02/2025"});
  test::Bytes sys(0x1B - 4, 0);
  // The first four bytes become 1 to 4 and so point at Maker, Model, v1 and SER-9 in that order.
  for (int i = 0; i < 4; ++i) sys[i] = static_cast<uint8_t>(i + 1);
  // Sixteen different values, 0x10 to 0x1F, fill offsets 0x08 to 0x17, so a decoder that swaps or
  // shifts bytes gives a visibly different result.
  for (int i = 0; i < 16; ++i) sys[4 + i] = static_cast<uint8_t>(0x10 + i);
  sys[0x18 - 4] = 6;
  t.Add(1, sys, {"Maker", "Model", "v1", "SER-9"});
  t.Add(127, {});
  return t.table;
}

TEST(FirmwareWords, BiosInfoAgreesWithDmidecode) {
  const std::string dmidecode =
      test::FileExists("/usr/sbin/dmidecode") ? "/usr/sbin/dmidecode" : Trim(test::Shell("command -v dmidecode"));
  // The reference values come from dmidecode, so without it there is nothing to compare and the
  // test is skipped.
  if (dmidecode.empty() || !test::FileExists(dmidecode)) GTEST_SKIP() << "dmidecode missing";
  test::TempDir base;
  const std::string table = FirmwareTable();
  // dmidecode's dump: the entry point pointing at offset 32, the table there.
  std::string dump = test::EntryPoint3(static_cast<uint32_t>(table.size()), 32);
  // Zero bytes fill the gap up to 32, the offset that the entry point names. Without them the
  // table would start too early and dmidecode would read from its middle.
  dump.resize(32, '\0');
  dump += table;
  test::WriteFile(base / "dump.bin", dump);
  // Here the table is a file of its own, so the entry point gives offset 0 instead of 32.
  test::WriteFile(base / "p/dmi/smbios_entry_point", test::EntryPoint3(static_cast<uint32_t>(table.size()), 0));
  test::WriteFile(base / "p/dmi/DMI", table);
  const std::string vendor = Trim(test::Shell(dmidecode + " --from-dump '" + (base / "dump.bin") + "' -s bios-vendor"));
  const std::string version = Trim(test::Shell(dmidecode + " --from-dump '" + (base / "dump.bin") + "' -s bios-version"));
  // Two readers that both found nothing would agree with each other. Comparing dmidecode's answers
  // with the strings put into the table rules that out before zarn-get is run.
  ASSERT_EQ(vendor, "Synth Firmware Ltd.");
  ASSERT_EQ(version, "SF-4.2.1");
  RunIn(base, {.name = "biosinfo",
               .args = {"--json", "biosinfo"},
               .json = {{"/result/bios_vendor", "\"" + vendor + "\""},
                        {"/result/bios_version", "\"" + version + "\""}}});
  // These last two words are judged by their exit code alone; the decoded fields are compared in
  // the biosinfo row.
  RunIn(base, {.name = "dmiinfo decodes the same table",
               .args = {"--json", "dmiinfo"},
               .json = {{"exit_code", "0"}}});
  RunIn(base, {.name = "sysinfo", .args = {"--json", "sysinfo"}, .json = {{"exit_code", "0"}}});
}

}  // namespace
}  // namespace zarn
