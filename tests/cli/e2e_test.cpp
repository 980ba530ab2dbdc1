// Runs the built zarn-get as a separate process, with a scrubbed environment and a
// fresh base directory per row, and checks its status, stdout lines and --json
// document. "$B" in arguments, files, environment and expectations is the base folder.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/zarn_json.h"
#include "tests/cli/cli_rows.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using test::Subst;
using test::Texts;
using test::Words;
using test::ZarnGet;
using E2eRow = test::CliRow;

// Lets a test fill the base folder before the run and look afterwards at what the run left there.
// It returns the raw status and output for checks that a table row can't express; the row's own
// expectations are not compared here.
test::ProcessResult RunRow(const E2eRow& row, const test::TempDir& base) {
  return test::RunCliRow(row, base);
}

// Used for table rows, whose expectations are all in the row itself.
void CheckRow(const E2eRow& row) { test::CheckCliRow(row); }

const char kPlainUser[] = "{\"admin\": false}";
// A local agent service port where nothing listens.
const char kNoService[] = "[global]\ndisable_tls=1\nzarnservice_port=1\n";

// A catalogue that is awkward on purpose: a fuzzy flag, a translation with more percent signs than
// its source text, and a last string without its closing quote. Only the first % takes the
// argument, so the word nosuch gives "Action inconnue nosuch % %%", and the broken end must not
// spoil the entries before it.
const char kFrenchPo[] =
    "#, fuzzy\n"
    "msgid \"Missing json filenames\"\n"
    "msgstr \"Fichiers json manquants\"\n"
    "\n"
    "msgid \"Unknown action %\"\n"
    "msgstr \"Action inconnue % % %%\"\n"
    "\n"
    "msgid \"Missing windows executable filenames\"\n"
    "msgstr \"Executables manquants";

// Status and last line go together: a four-digit code from 1000 to 1055 leaves the process as code
// minus 800, so 1017 is seen as 217 and 1024 as 224. The * in an expected line stands for text the
// row does not pin down. Designated initializers must follow the order in which the fields are
// declared, so a new row has to keep name, args, files, env, status, lines and then the rest.
std::vector<E2eRow> Rows() {
  // Some rows are best read in pairs. Quiet mode drops the usage text of check-exe but still shows
  // an unknown action. In the template row the single quotes become double quotes and
  // {{exit_code}} becomes 1020, which gives {"code":1020}. Memcache port 70000 lies above 65535
  // and ends the run, while 0 means no server and the action goes on. Started as python3, the
  // program takes -c as an interpreter would and fails on the library; started as Python3, it
  // takes -c as its own option, which leaves an empty action word.
  return {
      {.name = "unknown action",
       .args = {"nosuch"},
       .status = 217,
       .lines = {"Unknown action nosuch", "1017 : Unknown action"}},
      {.name = "unknown action is shown in quiet mode too",
       .args = {"--quiet", "nosuch"},
       .status = 217,
       .lines = {"Unknown action nosuch", "1017 : Unknown action"}},
      {.name = "words compare exactly",
       .args = {"INSTALL", "x"},
       .files = {{"p/identity.json", kPlainUser}},
       .status = 217,
       .lines = {"Unknown action INSTALL", "1017 : Unknown action"}},
      {.name = "plain user install goes to the service",
       .args = {"install", "x", "--not-interactive"},
       .files = {{"p/identity.json", kPlainUser}, {"zarn-get.ini", kNoService}},
       .status = 221,
       .lines = {"Unable to authenticate on local service", "Unable to authenticate on local service",
                 "1021 : Local auth failed"},
       .notInOut = {"Unknown action"}},
      {.name = "direct install skips the service",
       .args = {"-D", "install", "x"},
       .files = {{"p/identity.json", kPlainUser}},
       .status = 217,
       .lines = {"Unknown action install", "1017 : Unknown action"}},
      {.name = "ping goes to the service even when direct",
       .args = {"-D", "ping"},
       .files = {{"zarn-get.ini", kNoService}},
       .status = 226,
       .lines = {"{\"tasks\":[]*", "1026 : Local service unreachable"}},
      {.name = "hostile integer override",
       .args = {"--json", "--zarnservice_port=abc", "biosinfo"},
       .status = 224,
       .lines = {"\"abc\" is an invalid integer", "1024 : Unexpected error"}},
      {.name = "integer override out of range",
       .args = {"--json", "--zarnservice_port=99999999999", "biosinfo"},
       .status = 224,
       .lines = {"\"99999999999\" is an invalid integer", "1024 : Unexpected error"}},
      {.name = "raising native word renders its document",
       .args = {"--json", "dmiinfo"},
       .files = {{"p/dmi/.keep", ""}},
       .status = 224,
       .lines = {"*", "1024 : Unexpected error"},
       .json = {{"exit_code", "1024"},
                {"exit_code_msg", "\"Unexpected error\""},
                {"output_format", "\"json\""}},
       .absentKeys = {"output"},
       .errHas = "Error: Exception BIOS info unavailable."},
      {.name = "raising native word prints the error line",
       .args = {"dmiinfo"},
       .files = {{"p/dmi/.keep", ""}},
       .status = 224,
       .lines = {"Error: Exception BIOS info unavailable.*", "", "1024 : Unexpected error"}},
      {.name = "biosinfo answers twelve texts without tables",
       .args = {"--json", "biosinfo"},
       .files = {{"p/dmi/.keep", ""}},
       .status = 0,
       .json = {{"exit_code", "0"}}},
      {.name = "dmiinfo without tables raises",
       .args = {"dmiinfo"},
       .files = {{"p/dmi/.keep", ""}},
       .status = 224,
       .lines = {"Error: Exception BIOS info unavailable. Perhaps you need admin rights or the "
                 "platform is not supported.",
                 "", "1024 : Unexpected error"}},
      {.name = "standard keys of the document",
       .args = {"--json", "check-exe"},
       .status = 220,
       .lines = {"*", "1020 : Missing exe filename"},
       .json = {{"output_format", "\"json\""},
                {"config_filename", "\"$B/zarn-get.ini\""},
                {"exit_code", "1020"},
                {"exit_code_msg", "\"Missing exe filename\""},
                {"loglevel", "?"},
                {"computer_fqdn", "?"},
                {"date", "?"},
                {"localuser", "\"\""},
                {"usernameanddomain", "?"},
                {"localusergroups", "[]"},
                {"total_time_ms", "?"}},
       .absentKeys = {"output"}},
      {.name = "usage check of a native word",
       .args = {"check-exe"},
       .status = 220,
       .lines = {"Missing windows executable filenames", "", "1020 : Missing exe filename"}},
      {.name = "quiet keeps lines out of the console",
       .args = {"--quiet", "check-exe"},
       .status = 220,
       .lines = {"", "1020 : Missing exe filename"}},
      {.name = "configuration usage lines",
       .args = {"set-config-from-file", "a", "b", "c"},
       .status = 223,
       .lines = {"Usage: reset-config-from-file <Json Filename> [<sha256 of config data>] : "
                 "removes all previous config/certificates and dynamic config and apply json "
                 "to zarn-get.ini",
                 "       set-config-from-file <Json Filename> [<sha256 of config data>] : "
                 "overwrite zarn-get.ini with json config, keep dynamic configs",
                 "", "1023 : Bad command line"}},
      {.name = "template string with single quotes",
       .args = {"--json", "--templatestring={'code':{{exit_code}}}", "check-exe"},
       .status = 220,
       .lines = {"{\"code\":1020}", "1020 : Missing exe filename"}},
      {.name = "-c moves the paths",
       .args = {"--json", "-c", "$B/c.ini", "check-exe"},
       .files = {{"c.ini", "[global]\nzarn_base_dir=$B/alt\n"}},
       .status = 220,
       .json = {{"config_filename", "\"$B/c.ini\""}}},
      {.name = "-c moves the default folders of the settings",
       .args = {"-l", "debug", "-c", "$B/c.ini", "check-exe"},
       .files = {{"c.ini", "[global]\nzarn_base_dir=$B/alt\n"}},
       .status = 220,
       .errHas = "conf.d $B/alt/conf.d, ssl $B/alt/ssl, public $B/alt/public, "
                 "private $B/alt/private"},
      {.name = "unclosed section in a template string",
       .args = {"--templatestring={{#result}}", "dmiinfo"},
       .files = {{"p/dmi/.keep", ""}},
       .status = 224,
       .lines = {"*", "Mustache: unclosed*", "1024 : Unexpected error"}},
      {.name = "self-including partial",
       .args = {"--templatestring={{>x.txt}}", "dmiinfo"},
       .files = {{"templates/partials/x.txt", "{{>x.txt}}"}, {"p/dmi/.keep", ""}},
       .status = 224,
       .lines = {"*", "Mustache: partial*", "1024 : Unexpected error"}},
      {.name = "hostile translation",
       .args = {"nosuch"},
       .files = {{"languages/zarn-get.fr.po", kFrenchPo}},
       .env = {{"LANG", "fr_FR.UTF-8"}},
       .status = 217,
       .lines = {"Action inconnue nosuch % %%", "1017 : Unknown action"}},
      {.name = "memcache port out of range",
       .args = {"--memcache=70000", "nosuch"},
       .status = 224,
       .lines = {"Unable to start memcache server on 127.0.0.1:70000: invalid port", "1024 : Unexpected error"}},
      {.name = "memcache port not a number",
       .args = {"--memcache=12ab", "nosuch"},
       .status = 224,
       .lines = {"Unable to start memcache server on 127.0.0.1:12ab: invalid port", "1024 : Unexpected error"}},
      {.name = "memcache 0 starts nothing",
       .args = {"--memcache=0", "nosuch"},
       .status = 217,
       .lines = {"Unknown action nosuch", "1017 : Unknown action"}},
      {.name = "peer cache refused without admin rights, the action still runs",
       .args = {"--peercache", "nosuch"},
       .files = {{"zarn-get.ini", "[global]\npeercache_enable=1\n"},
                 {"p/identity.json", R"({"is_admin": false, "local_system": false})"}},
       .status = 217,
       .lines = {"Not running with local admin rights, not starting Peercache",
                 "Unknown action nosuch", "1017 : Unknown action"}},
      {.name = "peer cache failure only prints",
       .args = {"--peercache", "nosuch"},
       .files = {{"zarn-get.ini", "[global]\npeercache_enable=1\npeercache_interface_name=nosuchif0\n"},
                 {"p/identity.json", R"({"is_admin": true})"}},
       .status = 217,
       .lines = {"ERROR: Unable to start Peercache process on port nosuchif0:8099",
                 "Unknown action nosuch", "1017 : Unknown action"}},
      {.name = "peer cache port 0 starts nothing",
       .args = {"--peercache", "nosuch"},
       .files = {{"zarn-get.ini", "[global]\npeercache_enable=1\npeercache_port=0\n"}},
       .status = 217,
       .lines = {"Unknown action nosuch", "1017 : Unknown action"}},
      {.name = "interpreter name never dispatches",
       .args = {"-c", "print(1)"},
       .status = 210,
       .lines = {"Unable to find Python DLL $B/libpython3.11.so.1.0", "1010 : Python engine init failed"},
       .program = "python3",
       .notInOut = {"Unknown action"}},
      {.name = "interpreter names are case-sensitive",
       .args = {"-c", "print(1)"},
       .status = 217,
       .lines = {"Unknown action ", "1017 : Unknown action"},
       .program = "Python3"},
  };
}

TEST(ZarnGetE2e, Rows) {
  // Stops here when the program has not been built, so that one clear failure with its path
  // replaces a failure for each row.
  ASSERT_TRUE(test::FileExists(ZarnGet())) << ZarnGet();
  for (const E2eRow& row : Rows()) CheckRow(row);
}

// Help does not end the run: the usage text comes first, then the missing action is reported as it
// would be without the option.
TEST(ZarnGetE2e, HelpIsPrintedAndTheRunGoesOn) {
  test::TempDir base;
  auto r = RunRow({.name = "help", .args = {"--help"}}, base);
  Words lines = test::Lines(r.out);
  // Guards the accesses to the first line and the last two below, which need that many lines to be
  // distinct.
  ASSERT_GE(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(lines[0].rfind("Usage: zarn-get", 0), 0u);
  EXPECT_NE(r.out.find("Default output options"), std::string::npos);
  // No action word was given, so the message ends in the space that would come before it.
  EXPECT_EQ(lines[lines.size() - 2], "Unknown action ");
  EXPECT_EQ(lines.back(), "1017 : Unknown action");
  EXPECT_EQ(r.status, 217);
  // a script parameter suppresses the help
  test::TempDir base2;
  // The extension is in capitals to show that a script is recognised whatever its case. With a
  // script present, -h belongs to the script and the tool's own help stays away.
  auto s = RunRow({.name = "script", .args = {"-h", "run.PY"}}, base2);
  EXPECT_EQ(s.out.find("Default output options"), std::string::npos);
}

// With --output the document goes to the file, and the console shows the file's path where the
// document would have been. The usage message and the closing code line are still printed around
// it.
TEST(ZarnGetE2e, OutputFileIsPrivateAndNamed) {
  test::TempDir base;
  const std::string out = base / "out.html";
  auto r = RunRow({.name = "output", .args = {"--output=" + out, "check-exe"}}, base);
  EXPECT_EQ(r.status, 220);
  // The whole list is compared, so the order counts too: message, path, code line.
  EXPECT_EQ(test::Lines(r.out),
            (Words{"Missing windows executable filenames", out, "1020 : Missing exe filename"}));
  struct stat st{};
  // Has to stop the test on failure, since the mode bits checked next mean nothing unless stat
  // filled them in.
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions. Just the owner may read and
  // write, because the document can hold details of the machine and its user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Covers both outcomes of the opener. When it succeeds the console shows only the code line; when
// it fails the path is printed so that the user can still find the document.
TEST(ZarnGetE2e, HtmlIsOpenedWithTheFileAsOneArgument) {
  test::TempDir base;
  // opener that records its arguments
  test::WriteFile(base / "opener.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n");
  // The script is started as a program, so it needs the execute bit.
  chmod((base / "opener.sh").c_str(), 0755);
  // The content of p/shell_open is the path of the program that the tool starts in place of the
  // desktop's opener.
  test::WriteFile(base / "p/shell_open", base / "opener.sh");
  auto r = RunRow({.name = "html", .args = {"--html", "check-exe"}}, base);
  EXPECT_EQ(r.status, 220);
  // No path on the console here: it is left out once the opener has reported success.
  EXPECT_EQ(test::Lines(r.out), (Words{"1020 : Missing exe filename"}));
  // Read straight after the run, so the test relies on the opener having finished by the time the
  // tool exits.
  Words args = test::Lines(test::ReadFile(base / "opener.sh.args"));
  // One recorded line means one argument. It also guards the indexing below.
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find("check-exe"), std::string::npos);
  // The suffix has five characters, so the name must be at least that long for the subtraction to
  // hold.
  EXPECT_EQ(args[0].substr(args[0].size() - 5), ".html");
  // The document must outlive the run, since a real browser may read it after the tool has ended.
  EXPECT_NE(test::ReadFile(args[0]).find("exit_code"), std::string::npos);

  // a failing opener leaves the file name on the console
  test::TempDir base2;
  // /bin/false takes the argument and exits with a non-zero status, which is the failure wanted
  // here.
  test::WriteFile(base2 / "p/shell_open", "/bin/false");
  auto f = RunRow({.name = "html fails", .args = {"--html", "check-exe"}}, base2);
  Words lines = test::Lines(f.out);
  // Exactly the path and the code line are expected, and the check protects the access to the
  // first of them.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 5), ".html");
}

}  // namespace
}  // namespace zarn
