/*
 * Checks the general helpers: joining paths, comparing versions, reading options, waiting for
 * services, unpacking archives, finding files, and working out user, language and folder names.
 * Tables of inputs and expected results cover the pure functions. The others get their
 * surroundings replaced for the length of a test, by temporary folders, environment variables that
 * are put back afterwards, and a fake clock that lets timeouts pass without real waiting.
 */
#include "core/zarnutils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "platform/clock.h"
#include "platform/services.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(JoinPath, RulesWithBackslash) {
  struct Row {
    std::vector<std::string> parts;
    bool trailing;
    std::string want;
  } rows[] = {
      {{"c:\\a", "b"}, false, "c:\\a\\b"},
      {{"c:\\a\\", "\\b"}, false, "c:\\a\\\\b"},
      {{"a", "", "b"}, false, "a\\b"},
      {{"c:\\a\\"}, false, "c:\\a"},
      {{"", ""}, true, "\\"},
      {{}, true, "\\"},
      {{}, false, ""},
      {{"c:\\a"}, true, "c:\\a\\"},
      {{"c:\\a\\"}, true, "c:\\a\\"},
      {{"", "b"}, false, "b"},
      {{"a", "\\b", "c\\"}, false, "a\\b\\c"},
      // only one trailing separator is removed
      {{"a\\\\"}, false, "a\\"},
  };
  // The separator is passed explicitly so that the backslash rules can be checked on a platform
  // that uses a slash.
  for (const auto& r : rows) EXPECT_EQ(JoinPath(r.parts, r.trailing, '\\'), r.want) << r.want;
}

TEST(JoinPath, DefaultsToPlatformSeparatorAndUrlsToSlash) {
  EXPECT_EQ(JoinPath({"/opt/zarn", "log"}), "/opt/zarn/log");
  EXPECT_EQ(JoinPath({std::string("/opt/zarn/"), "log"}, true), "/opt/zarn/log/");
  EXPECT_EQ(JoinUrl({"https://srv/", "api/v3", "hosts"}), "https://srv/api/v3/hosts");
  EXPECT_EQ(JoinUrl({"https://srv", "/zarn/"}), "https://srv/zarn");
}

// Fields compare as numbers when both fit in int64, and missing or empty fields count as zero, so
// 1.0 equals 1. The part after the dash counts only when release is set, and the rows with beta,
// rc or 9+deb12u4 show that it is skipped unless it is a plain number.
TEST(CompareVersion, Table) {
  struct Row {
    const char* a;
    const char* b;
    // Both -1 and 0 mean no limit; with 2, the versions 1.2.3 and 1.2.4 are equal because the
    // third field is not read.
    int maxParts;
    bool release;
    // For text fields this is the exact result, not just its sign. When one text begins with the
    // other, it is the difference in length: twenty digits against one give 19. The nineteen-digit
    // row would give '1' - '9', or -8, if it were compared as text.
    int want;
  } rows[] = {
      {"1.10", "1.9", -1, false, 1},
      {"1.0", "1", -1, false, 0},
      {"1.0.1", "1", -1, false, 1},
      {"1", "1.0.1", -1, false, -1},
      {"1.0-5", "1.0-12", -1, false, 0},
      {"1.0-5", "1.0-12", -1, true, -1},
      {"1.0-beta", "1.0-rc", -1, true, 0},
      {"1.0-5", "1.0", -1, true, 1},
      {"1.0", "1.0-0", -1, true, 0},
      {"1.2.3", "1.2.4", 2, false, 0},
      {"1.2.3", "1.2.4", 3, false, -1},
      {"1.2.3", "1.2.4", 0, false, -1},
      {"", "", -1, false, 0},
      {"2", "10", -1, false, -1},
      // text fields return the byte difference as it is
      {"1.a", "1.c", -1, false, 'a' - 'c'},
      {"1.ab", "1.a", -1, false, 1},
      // a field beyond int64 compares as text
      {"1.99999999999999999999", "1.9", -1, false, 19},
      // nineteen digits still fit in int64
      {"1.1234567890123456789", "1.9", -1, false, 1},
      {"1:2.36-9+deb12u4", "1:2.36-10", -1, true, 0},
      {"2.36-9", "2.36-10", -1, true, -1},
      // the first "-" cuts the release off before any field is read
      {"1.-1", "1.0", -1, false, 0},
  };
  for (const auto& r : rows)
    EXPECT_EQ(CompareVersion(r.a, r.b, r.maxParts, r.release), r.want) << r.a << " vs " << r.b;
  EXPECT_LT(CompareVersion("1.a", "1.b"), 0);
}

// The name is matched with case and must be followed directly by an equals sign, so configx does
// not match config. The value runs from the first equals sign to the end, and the first matching
// argument wins. An empty value is returned as empty, not replaced by the default.
TEST(CmdParam, GetCmdParamTable) {
  struct Row {
    TStringArray args;
    const char* name;
    // Quotes are removed only as a pair. A value that is a single quote character must stay, since
    // it cannot be both the opening and the closing one.
    std::string want;
  } rows[] = {
      {{"--config=a.ini"}, "config", "a.ini"},
      {{"-config=a.ini"}, "config", "a.ini"},
      {{"/config=a.ini"}, "config", "a.ini"},
      {{"/Config=x"}, "config", "dflt"},
      {{"--configx=1", "--config=2"}, "config", "2"},
      {{"--config=a=b"}, "config", "a=b"},
      {{"--config=\"c:\\my file\""}, "config", "c:\\my file"},
      {{"--config=\""}, "config", "\""},
      {{"--config=\"x"}, "config", "\"x"},
      {{"--config="}, "config", ""},
      {{"config=x"}, "config", "dflt"},
      {{"--config=first", "--config=second"}, "config", "first"},
  };
  for (const auto& r : rows) EXPECT_EQ(GetCmdParamOf(r.args, r.name, "dflt"), r.want) << r.args[0];
}

// A single dash always starts the short form, so -loglevel=debug is read as option l with the
// value oglevel=debug. The short form takes the rest of the argument, or the next argument when
// nothing follows the letter; as the last argument it gives the default. Whichever form comes
// first in the list wins.
TEST(CmdParam, GetCmdParamExTable) {
  struct Row {
    TStringArray args;
    std::string want;
  } rows[] = {
      {{"--loglevel=debug"}, "debug"},
      {{"/loglevel=debug"}, "debug"},
      {{"-ldebug"}, "debug"},
      {{"-l", "debug"}, "debug"},
      {{"/l", "debug"}, "debug"},
      {{"-loglevel=debug"}, "oglevel=debug"},
      {{"-l"}, "dflt"},
      {{"install", "-l", "\"info\""}, "info"},
      {{"-x", "--loglevel=warning", "-ldebug"}, "warning"},
      {{"-ldebug", "--loglevel=warning"}, "debug"},
      {{"--l=x"}, "dflt"},
      {{"foo"}, "dflt"},
  };
  for (const auto& r : rows) EXPECT_EQ(GetCmdParamExOf(r.args, "loglevel", 'l', "dflt"), r.want) << r.args[0];
  // A zero character means there is no short form, so -zfoo must not match by the first letter of
  // the name.
  EXPECT_EQ(GetCmdParamExOf({"-zfoo"}, "zarnbasedir", '\0', ""), "");
  EXPECT_EQ(GetCmdParamExOf({"--zarnbasedir=/x"}, "zarnbasedir", '\0', ""), "/x");
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// Sets an environment variable, or removes it when value is null, and puts the former state back
// on destruction. Nested scopes for the same name undo each other in reverse order.
class EnvScope {
 public:
  EnvScope(const char* name, const std::string* value) : name_(name) {
    // The old text is copied before setenv can invalidate it, and had_ keeps a variable that was
    // empty apart from one that was not set.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~EnvScope() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

TEST(ServiceWait, NeverRunningGivesUpAfterFiveSecondsOfTheClock) {
  test::TempDir t;
  std::string root = t / "p";
  EnvScope env("ZARN_PLATFORM_ROOT", &root);
  test::WriteFile(t / "p/services.json",
                  R"({"stuck": {"start_outcome": "never"}, "ok": {"state": 1},
                      "nostop": {"state": 4, "stop_outcome": "never"},
                      "refuses": {"state": 4, "stop_outcome": "refuse"}})");
  platform::FakeClock clock;
  // The clock is a local object, so the pointer must be cleared at the end of the test.
  platform::SetClock(&clock);
  EXPECT_FALSE(StartServiceAndWait("", "stuck"));
  // No start value is subtracted here, so the check relies on the fake clock starting at zero.
  EXPECT_GE(clock.MonotonicMs(), kServiceWaitMs);
  EXPECT_LT(clock.MonotonicMs(), kServiceWaitMs + 100);
  // it paused between queries instead of spinning
  EXPECT_LE(clock.Sleeps(), kServiceWaitMs / 50 + 1);
  EXPECT_EQ(GetServiceStatus("", "stuck"), platform::SERVICE_START_PENDING);

  int64_t before = clock.MonotonicMs();
  EXPECT_TRUE(StartServiceAndWait("", "ok"));
  // The service is running at the first query, so no time may pass.
  EXPECT_EQ(clock.MonotonicMs(), before);
  EXPECT_EQ(GetServiceStatus("", "ok"), platform::SERVICE_RUNNING);
  EXPECT_TRUE(StopServiceAndWait("", "ok"));
  EXPECT_EQ(GetServiceStatus("", "ok"), platform::SERVICE_STOPPED);

  before = clock.MonotonicMs();
  EXPECT_FALSE(StopServiceAndWait("", "nostop"));
  EXPECT_GE(clock.MonotonicMs() - before, kServiceWaitMs);
  before = clock.MonotonicMs();
  EXPECT_FALSE(StopServiceAndWait("", "refuses"));
  // A refused stop request fails at once, unlike nostop above, which accepts the request and uses
  // up the whole wait.
  EXPECT_EQ(clock.MonotonicMs(), before);
  // an unknown service fails at once and has status 0
  EXPECT_FALSE(StartServiceAndWait("", "nosuch"));
  EXPECT_EQ(clock.MonotonicMs(), before);
  EXPECT_EQ(GetServiceStatus("", "nosuch"), 0);
  platform::SetClock(nullptr);
}

// Writes a zip with Python's zipfile: entries are (name, content, unix mode or 0).
void MakeZip(const std::string& path, const std::string& entries) {
  // The entries are pasted in as Python source, so a backslash in a name is escaped once for C++
  // and once for Python. A Unix mode sits in the upper 16 bits of external_attr, which is how an
  // entry can be marked as a symbolic link.
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for name, data, mode in " + entries + ":\n"
      "        info = zipfile.ZipInfo(name)\n"
      "        if mode:\n"
      "            info.create_system = 3\n"
      "            info.external_attr = mode << 16\n"
      "        z.writestr(info, data)\n";
  auto res = test::RunProgram({"/usr/bin/python3", "-c", script, path}, {});
  // A failed assertion leaves this helper but not the calling test, which goes on without the
  // archive.
  ASSERT_EQ(res.status, 0) << res.err;
}

TEST(UnzipAll, ExtractsFoldersAndFiles) {
  test::TempDir t;
  // Backslashes in an entry name separate folders just as slashes do, and a name ending in a slash
  // creates an empty folder.
  MakeZip(t / "ok.zip", "[('ZARN/control', 'package: x\\n', 0), ('a\\\\b\\\\c.txt', 'deep', 0), ('empty/', '', 0)]");
  UnzipAll(t / "ok.zip", t / "out");
  EXPECT_EQ(test::ReadFile(t / "out/ZARN/control"), "package: x\n");
  EXPECT_EQ(test::ReadFile(t / "out/a/b/c.txt"), "deep");
  struct stat st{};
  EXPECT_EQ(stat((t / "out/empty").c_str(), &st), 0);
}

TEST(UnzipAll, RefusesEntriesLeavingTheFolderBeforeWritingAny) {
  test::TempDir t;
  // The process id keeps test processes running at the same time from seeing each other's file.
  std::string abs = "/tmp/abs-" + std::to_string(getpid()) + ".txt";
  // The harmless entry comes first, so its absence later proves that all names are checked before
  // anything is written.
  MakeZip(t / "bad.zip", "[('fine.txt', 'x', 0), ('../esc.txt', 'x', 0), ('" + abs +
                             "', 'x', 0), ('a\\\\..\\\\..\\\\b.txt', 'x', 0), ('link', '/etc', 0o120777)]");
  try {
    UnzipAll(t / "bad.zip", t / "out");
    FAIL() << "no error";
  } catch (const EZarnUnzipError& e) {
    EXPECT_STREQ(e.what(), "Error extracting file from zip ../esc.txt");
  }
  EXPECT_FALSE(test::FileExists(t / "out/fine.txt"));
  EXPECT_FALSE(test::FileExists(t / "esc.txt"));
  EXPECT_FALSE(test::FileExists(abs));

  // The archive above stops at its first bad entry, so each other kind gets an archive of its own.
  // The message carries the name as stored, with its backslashes.
  struct Row {
    std::string entries, name;
  } rows[] = {
      {"[('" + abs + "', 'x', 0)]", abs},
      {"[('a\\\\..\\\\..\\\\b.txt', 'x', 0)]", "a\\..\\..\\b.txt"},
      {"[('link', '/etc', 0o120777)]", "link"},
      {"[('c:evil.txt', 'x', 0)]", "c:evil.txt"},
      {"[('\\\\\\\\srv\\\\share.txt', 'x', 0)]", "\\\\srv\\share.txt"},
  };
  for (const auto& r : rows) {
    MakeZip(t / "one.zip", r.entries);
    try {
      UnzipAll(t / "one.zip", t / "out2");
      // Unlike FAIL, this does not return, so the remaining rows still run.
      ADD_FAILURE() << r.name;
    } catch (const EZarnUnzipError& e) {
      EXPECT_EQ(std::string(e.what()), "Error extracting file from zip " + r.name);
    }
  }
  EXPECT_FALSE(test::FileExists(t / "b.txt"));
  EXPECT_THROW(UnzipAll(t / "missing.zip", t / "out3"), EZarnUnzipError);
}

TEST(UnzipAll, DoesNotWriteThroughALinkAlreadyInTheFolder) {
  test::TempDir t;
  MakeZip(t / "z.zip", "[('victim.txt', 'overwritten', 0)]");
  std::filesystem::create_directories(t / "out");
  test::WriteFile(t / "target.txt", "original");
  ASSERT_EQ(symlink((t / "target.txt").c_str(), (t / "out/victim.txt").c_str()), 0);
  // The link is replaced by the member, never written through.
  UnzipAll(t / "z.zip", t / "out");
  EXPECT_EQ(test::ReadFile(t / "target.txt"), "original");
  EXPECT_FALSE(std::filesystem::is_symlink(t / "out/victim.txt"));
  EXPECT_EQ(test::ReadFile(t / "out/victim.txt"), "overwritten");
}

TEST(FindFiles, MasksAttributesAndRecursion) {
  test::TempDir t;
  for (const char* f : {"a.txt", "B.TXT", "noext", ".hidden", "sub/c.txt", "sub/deeper/d.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(t / f).parent_path());
    test::WriteFile(t / f, "x");
  }
  // The link points back to the top folder, so a recursive search that followed it would go round
  // in a loop.
  ASSERT_EQ(symlink(t.path().c_str(), (t / "sub/loop").c_str()), 0);
  // The third argument selects full paths over bare names, and the fifth turns on recursion. Masks
  // ignore case, while results are sorted by byte value, which puts B.TXT before a.txt.
  EXPECT_EQ(FindFiles(t.path(), "*.txt", false, faAnyFile & ~faDirectory & ~faHidden),
            (TStringArray{"B.TXT", "a.txt"}));
  // The mask *.* also matches names without a dot. With attributes 0, hidden files and folders are
  // left out; faHidden below adds hidden files to the ordinary ones instead of selecting them
  // alone.
  EXPECT_EQ(FindFiles(t.path(), "*.*", false, 0), (TStringArray{"B.TXT", "a.txt", "noext"}));
  EXPECT_EQ(FindFiles(t.path(), "*", false, faHidden), (TStringArray{".hidden", "B.TXT", "a.txt", "noext"}));
  EXPECT_EQ(FindFiles(t.path(), "s?b", true, faDirectory), (TStringArray{t / "sub"}));
  EXPECT_EQ(FindFiles(t.path(), "noext.*", false, 0), (TStringArray{"noext"}));
  // the link back to the top is listed but not entered
  EXPECT_EQ(FindFiles(t.path(), "*.txt", true, 0, true),
            (TStringArray{t / "B.TXT", t / "a.txt", t / "sub/c.txt", t / "sub/deeper/d.txt"}));
  EXPECT_TRUE(FindFiles(t / "nosuch", "*", true).empty());
  EXPECT_TRUE(MatchesMask("Setup.EXE", "*.exe"));
  EXPECT_FALSE(MatchesMask("setup.exe.bak", "*.exe"));
  EXPECT_TRUE(MatchesMask("ab", "a*b*"));
}

TEST(UserAtDomain, DnsDomainThenLocalLogon) {
  std::string user = "alice", pc = "PC1", dns = "AD.Example.ORG", logon = "\\\\pc1";
  EnvScope u("USERNAME", &user), c("COMPUTERNAME", &pc);
  {
    EnvScope d("USERDNSDOMAIN", &dns), l("LOGONSERVER", &logon);
    EXPECT_EQ(GetUserAtDomain(), "alice@ad.example.org");
  }
  EnvScope d("USERDNSDOMAIN", nullptr);
  {
    EnvScope l("LOGONSERVER", &logon);
    // The logon server is this computer, compared without case and without the leading
    // backslashes. That marks a local account, written with a lone dot as its domain.
    EXPECT_EQ(GetUserAtDomain(), "alice@.");
  }
  std::string other = "\\\\DC01";
  EnvScope l("LOGONSERVER", &other);
  // Another logon server and no DNS domain leave the bare user name.
  EXPECT_EQ(GetUserAtDomain(), "alice");
}

// Everything from the dot on is cut off, and the case is normalised, so DE_de gives de_DE. Empty,
// C and POSIX locales fall back to en_US, while a language without a country stays as it is.
TEST(LanguageCodes, FromLocaleTexts) {
  struct Row {
    const char* locale;
    const char* lang;
    const char* full;
  } rows[] = {
      {"fr_FR.UTF-8", "fr", "fr_FR"}, {"pt_PT.UTF-8@euro", "pt", "pt_PT"}, {"zh_TW.UTF-8", "zh", "zh_TW"},
      {"zh_CN", "zh", "zh_CN"},       {"C", "en", "en_US"},               {"POSIX", "en", "en_US"},
      {"", "en", "en_US"},            {"C.UTF-8", "en", "en_US"},         {"DE_de", "de", "de_DE"},
      {"nl", "nl", "nl"},
  };
  for (const auto& r : rows) {
    std::string lang, full;
    LanguageCodesOfLocale(r.locale, lang, full);
    EXPECT_EQ(lang, r.lang) << r.locale;
    EXPECT_EQ(full, r.full) << r.locale;
  }
}

TEST(SpecialFolders, AppDataDirsAndProgramFiles) {
  test::TempDir t;
  std::string data = t / "data", config = t / "config";
  EnvScope d("XDG_DATA_HOME", &data), c("XDG_CONFIG_HOME", &config);
  // The bare data folder ends with a slash; the folder of a named application does not.
  EXPECT_EQ(GetLocalAppDataDir(), data + "/");
  EXPECT_EQ(GetUserAppDataDir("zarnself"), config + "/zarnself");
  std::string pf = "C:\\Program Files (x86)";
  {
    EnvScope p("PROGRAMFILES(X86)", &pf);
    EXPECT_EQ(GetProgramFiles32Dir(), pf);
  }
  EnvScope p1("PROGRAMFILES(X86)", nullptr), p2("PROGRAMFILES", nullptr);
  EXPECT_EQ(GetProgramFiles32Dir(), "/opt");
}

TEST(GetFileVersion, OwnExecutableGivesTheBuildVersion) {
  std::string build = GetFileVersion("");
  // Three dots mean a version of four fields. An empty file name stands for the running program,
  // as the next check confirms.
  EXPECT_EQ(std::count(build.begin(), build.end(), '.'), 3);
  EXPECT_EQ(GetFileVersion("/proc/self/exe"), build);
  EXPECT_EQ(GetFileVersion(ZARN_PROBE_PATHS), "");  // another ELF file
  EXPECT_EQ(GetFileVersion("/no/such/file"), "");
}

}  // namespace
}  // namespace zarn
