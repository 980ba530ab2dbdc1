/*
 * Checks the logging code from level words and console lines to files that rotate, get archived
 * and are written by several threads or processes. Most file tests follow one path: fill a
 * TSynLogSettings, apply it to a family, log numbered lines, close the family, then read back what
 * is in a temporary folder. Closing comes before reading because lines can wait in memory until a
 * flush. Numbered events make losses and repeats visible, since the numbers found can be compared
 * with those sent. The console flag, the environment variables and the families got by name are
 * shared by the whole process, so tests that change the flag or the variables put them back.
 */
#include "core/jynlogging.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include "core/jynstrings.h"
#include "core/zarncommon.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::ReadFile;
using test::RunProgram;
using test::TempDir;

// A folder that cannot be opened gives an empty list, the same as an empty folder.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (auto* e = ::readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.push_back(n);
    ::closedir(d);
  }
  // readdir has no fixed order, and tests pick names by index. Sorting puts "app-....zip" before
  // "app.1.log", since "-" precedes ".", and "app.log" after the numbered files, since digits
  // precede letters.
  std::sort(names.begin(), names.end());
  return names;
}

// A file that cannot be examined counts as 0 bytes, so an upper bound on the size says nothing
// about existence; callers check the names separately.
uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Numbers n of the "line <n> ..." events in a text, in order.
std::vector<long> LineNumbers(const std::string& text) {
  std::vector<long> out;
  // The blanks on both sides are part of the pattern, so logged texts must start with " line " and
  // have something after the number.
  static const std::regex re(R"( line (\d+) )");
  for (const auto& l : SplitLines(text)) {
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(std::stol(m[1]));
  }
  return out;
}

// Texts of every entry of a zip archive, through the unzip tool.
std::string UnzipAll(const std::string& zip) {
  // With -p the contents of the entries go to standard output one after another, without names
  // between them. The status is checked with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  auto r = RunProgram({"/usr/bin/unzip", "-p", zip}, {});
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST(Logging, LevelWordsSelectKinds) {
  // These are the kinds that an unknown word falls back to, also when only its case is wrong; an
  // empty word selects nothing. The word "critical" is narrower, without sllExceptionOS and
  // sllDDDError.
  TSynLogLevels errors{sllError, sllLastError, sllException, sllExceptionOS, sllDDDError};
  struct Row {
    const char* word;
    TSynLogLevels want;
  } rows[] = {
      {"trace", TSynLogLevels::All()},
      {"debug", TSynLogLevels::All().Without({sllTrace, sllExceptionOS})},
      {"info", {sllInfo, sllWarning, sllError, sllLastError, sllException, sllExceptionOS, sllDDDError}},
      {"warning", {sllWarning, sllError, sllLastError, sllException, sllExceptionOS, sllDDDError}},
      {"critical", {sllError, sllLastError, sllException}},
      {"DEBUG", errors},  // words compare exactly
      {"verbose", errors},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(LogLevelsOfWord(r.word).Bits(), r.want.Bits()) << r.word;
  EXPECT_FALSE(TSynLogLevels::All().Contains(sllNone));
  EXPECT_TRUE(LogLevelsOfWord("debug").Contains(sllHTTP));
  EXPECT_FALSE(LogLevelsOfWord("debug").Contains(sllTrace));
}

TEST(Logging, ConsoleLinesFromWarningUp) {
  struct Row {
    LogLevel level;
    bool printed;
  } rows[] = {{LogLevel::DEBUG, false},
              {LogLevel::INFO, false},
              {LogLevel::WARNING, true},
              {LogLevel::ERROR, true},
              {LogLevel::CRITICAL, true}};
  for (const auto& r : rows) {
    testing::internal::CaptureStdout();
    // The "% f" in the text would be read as a conversion if the message were ever used as a
    // printf format.
    LogMessage("disk 90% full", r.level);
    std::string out = testing::internal::GetCapturedStdout();
    if (!r.printed) {
      EXPECT_EQ(out, "") << LogLevelName(r.level);
      continue;
    }
    std::regex re(std::string(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[)") + LogLevelName(r.level) +
                  R"(\] disk 90% full\n)");
    // The match covers the whole output, so a second line or a missing line end fails too.
    EXPECT_TRUE(std::regex_match(out, re)) << out;
  }
  SetIsConsoleProgram(false);
  testing::internal::CaptureStdout();
  LogMessage("quiet", LogLevel::CRITICAL);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The flag holds for the whole process, so it is set back for the tests that follow.
  SetIsConsoleProgram(true);
}

TEST(Logging, SetupAppliesAndReplaces) {
  TempDir dir;
  std::string applied;
  testing::internal::CaptureStdout();
  // The extension of "custom.txt" is dropped: the family keeps "custom" and the file is named
  // custom.log.
  SetupLogging("TSetupTestLog", "debug", "custom.txt", applied, dir.path());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "[DEBUG] Logging TSetupTestLog with level=debug to " + dir.path() + "/custom.log\n");
  EXPECT_EQ(applied, "debug");
  TSynLogSettings s = SynLogFamily("TSetupTestLog").Settings();
  EXPECT_EQ(s.Level.Bits(), LogLevelsOfWord("debug").Bits());
  EXPECT_EQ(s.EchoToConsole.Bits(), MainLogFamily().Settings().Level.Bits());  // the main log's kinds
  EXPECT_EQ(s.PerThreadLog, ptIdentifiedInOneFile);
  EXPECT_EQ(s.RotateFileCount, 5);
  EXPECT_EQ(s.RotateFileSizeKB, 4096);
  EXPECT_EQ(s.FileExistsAction, acAppend);
  EXPECT_EQ(s.DestinationPath, dir.path() + "/");
  EXPECT_EQ(s.ArchivePath, s.DestinationPath);
  EXPECT_EQ(s.CustomFileName, "custom");
  // The word "debug" brings a short flush interval of 1; the calls below without a word and with
  // "info" get 60.
  EXPECT_EQ(s.AutoFlushTimeOut, 1);

  // a second call replaces everything; without a word no kind is logged
  testing::internal::CaptureStdout();
  SetupLogging("TSetupTestLog", "", "", applied, dir / "other");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  s = SynLogFamily("TSetupTestLog").Settings();
  EXPECT_TRUE(s.Level.Empty());
  EXPECT_EQ(applied, "");
  EXPECT_EQ(s.AutoFlushTimeOut, 60);
  EXPECT_EQ(s.RotateFileCount, 5);
  // The folder was passed without a final slash, and the stored path has one.
  EXPECT_EQ(s.DestinationPath, dir.path() + "/other/");
  EXPECT_NE(s.CustomFileName, "custom");  // the application name
  SynLogFamily("TSetupTestLog").Log(sllError, "not logged");
  SynLogFamily("TSetupTestLog").Close();
  // With no kind selected, an event must not even create a file.
  EXPECT_TRUE(ListDir(dir / "other").empty());

  SetupLogging("TSetupTestLog", "info", "", applied, dir.path());
  EXPECT_EQ(SynLogFamily("TSetupTestLog").Settings().AutoFlushTimeOut, 60);
}

TEST(Logging, DefaultFolder) {
  TempDir dir;
  ::setenv("ZARNBASEDIR", (dir / "base").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (dir / "xdg").c_str(), 1);
  // The reset comes after the variables are set, and again after they are removed, so that neither
  // this call nor later tests work with folders remembered from before.
  ResetZarnCommonCache();
  std::string applied;
  SetupLogging("TDefaultFolderLog", "info", "x", applied);
  ::unsetenv("ZARNBASEDIR");
  ::unsetenv("XDG_DATA_HOME");
  ResetZarnCommonCache();
  // Root logs below ZARNBASEDIR; other users log below XDG_DATA_HOME, in a folder named after the
  // test program.
  std::string want = ::geteuid() == 0 ? dir / "base/log/" : dir / "xdg/zarn_core_tests/log/";
  EXPECT_EQ(SynLogFamily("TDefaultFolderLog").Settings().DestinationPath, want);
  struct stat st {};
  EXPECT_EQ(::stat(want.c_str(), &st), 0);  // created
}

// Gives the base for the file tests, with events going to app.log in the folder. Rotation, echo
// and flush interval keep their defaults unless a test sets them before Apply.
TSynLogSettings FileSettings(const std::string& folder, TSynLogLevels levels = {sllInfo}) {
  TSynLogSettings s;
  s.Level = levels;
  s.DestinationPath = folder + "/";
  s.ArchivePath = folder + "/";
  s.CustomFileName = "app";
  s.FileExistsAction = acAppend;
  return s;
}

TEST(Logging, RotationKeepsEveryLine) {
  TempDir dir;
  TSynLogFamily family("TRotationLog");
  TSynLogSettings s = FileSettings(dir.path());
  s.RotateFileCount = 2;
  s.RotateFileSizeKB = 1;
  family.Apply(s);
  const int count = 120;
  // Each text has at least 68 characters, so 120 lines make over 8000 bytes. The current file and
  // two rotated ones hold at most 3 KB together, which forces older lines into the archive.
  for (int n = 0; n < count; ++n) {
    family.Log(sllInfo, " line " + std::to_string(n) + " " + std::string(60, 'x'));
    family.Flush();  // so each line meets the size limit on its own
  }
  family.Close();
  auto names = ListDir(dir.path());
  ASSERT_EQ(names.size(), 4u) << StrJoin(" ", names);
  // The seven characters after "app-" are taken from the name itself, so this checks the name's
  // length, start and end but not the month.
  EXPECT_EQ(names[0], "app-" + names[0].substr(4, 7) + ".zip");
  EXPECT_EQ(names[1], "app.1.log");
  EXPECT_EQ(names[2], "app.2.log");
  EXPECT_EQ(names[3], "app.log");
  for (const auto& n : {"app.log", "app.1.log", "app.2.log"}) EXPECT_LE(SizeOf(dir / n), 1024u) << n;
  // oldest first: archive, .2, .1, current
  std::string all = UnzipAll(dir / names[0]) + ReadFile(dir / "app.2.log") + ReadFile(dir / "app.1.log") +
                    ReadFile(dir / "app.log");
  auto numbers = LineNumbers(all);
  std::set<long> seen(numbers.begin(), numbers.end());
  // Together the four checks leave no gap: 120 numbers, all distinct, with 0 as the smallest and
  // 119 as the largest.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(count));
  EXPECT_EQ(seen.size(), static_cast<size_t>(count));
  EXPECT_EQ(*seen.begin(), 0);
  EXPECT_EQ(*seen.rbegin(), count - 1);
}

TEST(Logging, AppendOrOverwriteOncePerRun) {
  TempDir dir;
  test::WriteFile(dir / "app.log", "old line\n");
  {
    // The inner block ends this family before another one opens the same file.
    TSynLogFamily family("TAppendLog");
    family.Apply(FileSettings(dir.path()));
    family.Log(sllInfo, "new");
    family.Close();
  }
  std::string text = ReadFile(dir / "app.log");
  // rfind with position 0 looks only at the start, so the old line must still come first.
  EXPECT_EQ(text.rfind("old line\n", 0), 0u);
  EXPECT_NE(text.find(" new\n"), std::string::npos);

  TSynLogFamily family("TOverwriteLog");
  TSynLogSettings s = FileSettings(dir.path());
  // Overwriting applies to the first opening by this family and removes the lines left by the
  // earlier one.
  s.FileExistsAction = acOverwrite;
  family.Apply(s);
  family.Log(sllInfo, "first");
  family.Close();
  family.Log(sllInfo, "second");  // reopened after a close: appended
  family.Close();
  text = ReadFile(dir / "app.log");
  EXPECT_EQ(text.find("old line"), std::string::npos);
  EXPECT_NE(text.find(" first\n"), std::string::npos);
  EXPECT_NE(text.find(" second\n"), std::string::npos);
}

TEST(Logging, LinesAreOneEventAndEchoFollowsItsSet) {
  TempDir dir;
  TSynLogFamily family("TEchoLog");
  TSynLogSettings s = FileSettings(dir.path(), {sllInfo, sllError});
  // sllWarning is echoed in principle but is missing from Level, so the third event must appear
  // nowhere: the echo needs a kind to be in both sets.
  s.EchoToConsole = {sllError, sllWarning};
  s.PerThreadLog = ptIdentifiedInOneFile;
  family.Apply(s);
  testing::internal::CaptureStderr();
  family.Log(sllInfo, "to file only");
  family.Log(sllError, "to both\r\nforged line");
  family.Log(sllWarning, "kind not logged");
  std::string err = testing::internal::GetCapturedStderr();
  family.Close();
  EXPECT_EQ(err.find("to file only"), std::string::npos);
  EXPECT_EQ(err.find("kind not logged"), std::string::npos);
  // CR and LF each become one blank, hence the two blanks, and the text cannot start a line of its
  // own.
  EXPECT_NE(err.find("ERROR to both  forged line\n"), std::string::npos) << err;
  auto lines = SplitLines(ReadFile(dir / "app.log"));
  ASSERT_EQ(lines.size(), 2u);
  // The "T" and two digits identify the thread, as ptIdentifiedInOneFile asks, and the level name
  // is padded to five characters.
  std::regex re(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} T\d\d (info |ERROR) .*)");
  for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, re)) << l;
}

TEST(Logging, ThreadsWriteWholeLines) {
  TempDir dir;
  TSynLogFamily family("TThreadsLog");
  TSynLogSettings s = FileSettings(dir.path());
  s.RotateFileCount = 3;
  s.RotateFileSizeKB = 64;
  s.AutoFlushTimeOut = 1;
  family.Apply(s);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Thread t uses the numbers from t*1000 to t*1000+499, so the four ranges do not overlap and
      // 2000 distinct numbers must come back.
      for (int i = 0; i < 500; ++i) family.Log(sllInfo, " line " + std::to_string(t * 1000 + i) + " end");
    });
  // All writers have to be done before Close, or a late event would open the file again.
  for (auto& th : threads) th.join();
  family.Close();
  std::string all;
  for (const auto& n : ListDir(dir.path()))
    all += n.ends_with(".zip") ? UnzipAll(dir / n) : ReadFile(dir / n);
  std::set<long> seen;
  for (long n : LineNumbers(all)) seen.insert(n);
  EXPECT_EQ(seen.size(), 2000u);
  // Two lines mixed together or a line cut at a rotation would leave a piece without " end".
  for (const auto& l : SplitLines(all)) EXPECT_TRUE(l.ends_with(" end")) << l;
}

TEST(Logging, FlushThreadWritesPendingLines) {
  TempDir dir;
  TSynLogFamily family("TFlushLog");
  TSynLogSettings s = FileSettings(dir.path());
  s.AutoFlushTimeOut = 1;
  family.Apply(s);
  family.Log(sllInfo, "pending");
  // The loop leaves as soon as the text shows up; the 20 seconds are only an upper bound for a
  // slow machine.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReadFile(dir / "app.log").find("pending") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_NE(ReadFile(dir / "app.log").find("pending"), std::string::npos);
  // Closing comes after the check, because Close writes waiting lines itself and would hide a
  // flush thread that does nothing.
  family.Close();
}

TEST(Logging, ForkedChildLogsAndExits) {
  TempDir dir;
  // The family is taken by name and not built locally, so that CloseLogs in the child reaches it.
  TSynLogFamily& family = SynLogFamily("TForkLog");
  TSynLogSettings s = FileSettings(dir.path());
  s.AutoFlushTimeOut = 1;
  family.Apply(s);
  family.Log(sllInfo, "parent");  // starts the flush thread
  // fork copies the memory with any waiting lines but only the calling thread, so the child has
  // the parent's buffer and no flush thread.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(20);  // a hang at exit fails the test instead of blocking it
    family.Log(sllInfo, "child");
    // closes without the parent's thread; _exit skips the sanitizers' exit-time
    // checks, which may find a lock of theirs taken at the fork
    CloseLogs();
    ::_exit(0);
  }
  int status = 0;
  // Waiting first makes sure the child's line is in the file before the parent closes and reads
  // it.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status)) : "exit " + std::to_string(WEXITSTATUS(status)));
  family.Close();
  std::string text = ReadFile(dir / "app.log");
  size_t at = text.find(" parent\n");
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(text.find(" parent\n", at + 1), std::string::npos);  // the child drops what it inherited
  EXPECT_NE(text.find(" child\n"), std::string::npos);
}

// Like zarn-get with -l debug: 25 MB of events end in the current file, at most
// five rotated ones and the monthly archive, and nothing but the set-up line
// reaches standard output.
TEST(Logging, ProbeRotatesLargeLogs) {
  TempDir dir;
  // The link gives the probe the name zarn-get, which the log folder, the log file and the archive
  // are expected to carry.
  std::string exe = dir / "zarn-get";
  ASSERT_EQ(::symlink(ZARN_PROBE_LOGGING, exe.c_str()), 0);
  std::map<std::string, std::string> env = {{"ZARNBASEDIR", dir / "base"},
                                            {"HOME", dir / "home"},
                                            {"XDG_DATA_HOME", dir / "xdg"},
                                            {"ZARN_PLATFORM_ROOT", dir / "platform"}};
  // The sanitizer options are handed on explicitly, since env otherwise holds just the folders set
  // above.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = asan;
  auto r = RunProgram({exe, "-l", "debug"}, env);
  // Standard error carries the echo of the events, so only its start goes into a failure message.
  ASSERT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::string log = ::geteuid() == 0 ? dir / "base/log" : dir / "xdg/zarn-get/log";
  EXPECT_EQ(r.out, "[DEBUG] Logging TSynLog with level=debug to " + log + "/zarn-get.log\n");
  EXPECT_NE(r.err.find(" line 0 "), std::string::npos);  // the echo goes to standard error

  auto names = ListDir(log);
  std::vector<std::string> zips, rotated;
  bool current = false;
  // Sorts the names into current, rotated and archived; a leftover of another form, such as a
  // temporary file, is a failure.
  for (const auto& n : names) {
    if (n == "zarn-get.log") current = true;
    else if (std::regex_match(n, std::regex(R"(zarn-get\.[1-5]\.log)"))) rotated.push_back(n);
    else if (std::regex_match(n, std::regex(R"(zarn-get-\d{4}-\d\d\.zip)"))) zips.push_back(n);
    else ADD_FAILURE() << "unexpected file " << n;
  }
  EXPECT_TRUE(current);
  EXPECT_EQ(rotated.size(), 5u);
  // ASSERT is needed because zips.back() below requires at least one archive. The names are
  // sorted, so that one is the latest month.
  ASSERT_FALSE(zips.empty());
  for (const auto& n : rotated) EXPECT_LE(SizeOf(log + "/" + n), 4096u * 1024);
  // With -1, zipinfo prints bare entry names, one on each line.
  auto info = RunProgram({"/usr/bin/zipinfo", "-1", log + "/" + zips.back()}, {});
  ASSERT_EQ(info.status, 0) << info.err;
  // Entries are named by date and time, with room for a further number after them.
  for (const auto& entry : SplitLines(info.out))
    EXPECT_TRUE(std::regex_match(entry, std::regex(R"(zarn-get-\d{8}-\d{6}(-\d+)?\.log)"))) << entry;

  // every event is somewhere, once
  std::string all;
  for (const auto& z : zips) all += UnzipAll(log + "/" + z);
  // Rotated files are read from 5 down to 1 because the highest number is the oldest, which keeps
  // the events in the order they were logged.
  for (int i = 5; i >= 1; --i) all += ReadFile(log + "/zarn-get." + std::to_string(i) + ".log");
  all += ReadFile(log + "/zarn-get.log");
  auto numbers = LineNumbers(all);
  ASSERT_FALSE(numbers.empty());
  std::set<long> seen(numbers.begin(), numbers.end());
  EXPECT_EQ(seen.size(), numbers.size());
  EXPECT_EQ(*seen.begin(), 0);
  // Starting at 0 with no repeats, the count equals the largest number plus one only if nothing is
  // missing: a last number of 99 needs 100 events.
  EXPECT_EQ(static_cast<long>(seen.size()), *seen.rbegin() + 1);
}

}  // namespace
}  // namespace zarn
