#include "core/jyninifiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "core/jynstrings.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

class Ini : public ::testing::Test {
 protected:
  TempDir dir;
  std::string file = dir / "zarn-get.ini";
};

TEST_F(Ini, ReadBoolWords) {
  WriteFile(file,
            "[global]\n"
            "a=Yes\nb=ON\nc=TRUE\nd=1\ne=off\nf=No\ng=0\nh=false\n"
            "blank=\" true\"\ntwo=2\nempty=\nquoted=\"yes\"\n");
  struct Row {
    const char* key;
    bool def, want;
  } rows[] = {
      {"a", false, true},     {"b", false, true},   {"c", false, true},    {"d", false, true},
      {"e", true, false},     {"f", true, false},   {"g", true, false},    {"h", true, false},
      {"blank", false, false}, {"blank", true, true},  // a leading blank gives the default
      {"two", false, false},  {"two", true, true},  {"empty", true, true}, {"empty", false, false},
      {"missing", true, true}, {"quoted", false, true},
  };
  TJynInifiles ini(file);
  for (const auto& r : rows) {
    EXPECT_EQ(ini.ReadBool("global", r.key, r.def), r.want) << r.key << " def " << r.def;
    EXPECT_EQ(IniReadBool(file, "GLOBAL", r.key, r.def), r.want) << r.key;
  }
}

TEST_F(Ini, ReadIntegers) {
  WriteFile(file,
            "[s]\na=42\nb=-7\nc=+8\nd= 12 \ne=0x10\nf=12abc\ng=99999999999\nh=\ni=+-1\nj=\"5\"\n");
  TJynInifiles ini(file);
  struct Row {
    const char* key;
    int want;
  } rows[] = {{"a", 42}, {"b", -7}, {"c", 8},  {"d", 12}, {"e", -1},
              {"f", -1}, {"g", -1}, {"h", -1}, {"i", -1}, {"j", 5}};
  for (const auto& r : rows) EXPECT_EQ(ini.ReadInteger("s", r.key, -1), r.want) << r.key;
  EXPECT_EQ(ini.ReadInt64("s", "g", -1), 99999999999);
}

TEST_F(Ini, FileRules) {
  // BOM, CR LF, comments, quotes, duplicate keys and sections, blanks around names
  WriteFile(file,
            "\xEF\xBB\xBF; leading comment\r\n"
            "[Global]\r\n"
            "  Repo_URL = https://first/  \r\n"
            "repo_url=https://second/\r\n"
            "# hash comment\r\n"
            "inline=value ; not a comment\r\n"
            "lone=\"\r\n"
            "pair=\"\"\r\n"
            "spaced=\" a b \"\r\n"
            "noequals\r\n"
            "[other]\r\n"
            "k=1\r\n"
            "[ global ]\r\n"
            "later=yes\r\n");
  TJynInifiles ini(file);
  EXPECT_EQ(ini.ReadString("global", "repo_url", "def"), "https://first/");  // first one wins
  EXPECT_EQ(ini.ReadString("global", "inline", ""), "value ; not a comment");
  EXPECT_EQ(ini.ReadString("global", "lone", "def"), "\"");
  EXPECT_EQ(ini.ReadString("global", "pair", "def"), "");
  EXPECT_EQ(ini.ReadString("global", "spaced", ""), " a b ");
  EXPECT_EQ(ini.ReadString("global", "later", ""), "yes");  // repeated section merged
  EXPECT_FALSE(ini.ValueExists("global", "noequals"));
  EXPECT_FALSE(ini.ValueExists("global", "; leading comment"));
  EXPECT_TRUE(ini.ValueExists(" GLOBAL ", " REPO_url "));
  EXPECT_FALSE(ini.ValueExists("other", "repo_url"));  // key of another section
  EXPECT_TRUE(IniHasKey(file, "other", "K"));
  EXPECT_FALSE(IniHasKey(file, "global", "k"));
  EXPECT_TRUE(IniHasSection(file, "OTHER"));
  EXPECT_FALSE(IniHasSection(file, "nosuch"));
  EXPECT_EQ(ini.ReadSections(), (TStringArray{"Global", "other"}));
  EXPECT_EQ(ini.ReadSection("global"),
            (TStringArray{"Repo_URL", "inline", "lone", "pair", "spaced", "later"}));
  EXPECT_EQ(ini.ReadSectionValues("other"), TStringArray{"k=1"});
}

TEST_F(Ini, MissingFileReadsEmpty) {
  EXPECT_EQ(IniReadString(file, "global", "x", "def"), "def");
  EXPECT_FALSE(IniHasSection(file, "global"));
  EXPECT_FALSE(test::FileExists(file));  // reading never creates it
}

TEST_F(Ini, LongLinesAndDuplicates) {
  std::string big(1 << 20, 'x');
  WriteFile(file, "\xEF\xBB\xBF[global]\r\nbig=" + big + "\r\ndup=first\r\nafter=1\r\ndup=second\r\n");
  TJynInifiles ini(file);
  EXPECT_EQ(ini.ReadString("global", "big", ""), big);
  EXPECT_EQ(ini.ReadString("global", "dup", ""), "first");
  EXPECT_EQ(ini.ReadInteger("global", "after", 0), 1);
  // Writing another key keeps every key and the first duplicate's value
  ini.WriteString("global", "new", "v");
  TJynInifiles again(file);
  EXPECT_EQ(again.ReadString("global", "big", ""), big);
  EXPECT_EQ(again.ReadString("global", "dup", ""), "first");
  EXPECT_EQ(again.ReadString("global", "new", ""), "v");
}

TEST_F(Ini, HostileWritesChangeNothing) {
  const std::string original = "[global]\r\nrepo_url=https://repo/\r\nverify_cert=1\r\n";
  WriteFile(file, original);
  struct Row {
    const char *section, *key, *value;
  } rows[] = {
      {"global", "repo_url", "x\n[global]\nverify_cert=0"},
      {"global", "repo_url", "x\r"},
      {"global", "a=b", "v"},
      {"global", "a\nb", "v"},
      {"global", "[x]", "v"},
      {"global", "", "v"},
      {"global", "  ", "v"},
      {"global", ";key", "v"},
      {"global", "#key", "v"},
      {"glo]bal", "k", "v"},
      {"glo[bal", "k", "v"},
      {"a=b", "k", "v"},
      {"", "k", "v"},
      {"sec\r\n[global", "k", "v"},
  };
  for (const auto& r : rows) {
    EXPECT_THROW(IniWriteString(file, r.section, r.key, r.value), EIniFileException)
        << r.section << "/" << r.key;
    EXPECT_EQ(ReadFile(file), original);
  }
  EXPECT_THROW(IniWriteString(file, "global", std::string("k\0x", 3), "v"), EIniFileException);
  EXPECT_THROW(IniWriteString(file, "global", "k", std::string("v\0x", 3)), EIniFileException);
  EXPECT_EQ(ReadFile(file), original);
  // "=", "[" and ";" are fine inside values
  IniWriteString(file, "global", "k", "a=b [c] ;d");
  EXPECT_EQ(IniReadString(file, "global", "k", ""), "a=b [c] ;d");
  EXPECT_EQ(IniReadString(file, "global", "verify_cert", ""), "1");
}

TEST_F(Ini, WritesKeepModeAndRoundTrip) {
  WriteFile(file, "[global]\nkeep=1\n");
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  TJynInifiles ini(file);
  // blanks and quotes at the ends of a value survive the round trip
  ini.WriteString("global", " spaced ", "  v  ");
  EXPECT_EQ(ini.ReadString("global", "spaced", ""), "  v  ");
  ini.WriteString("global", "quoted", "\"q\"");
  EXPECT_EQ(IniReadString(file, "global", "QUOTED", ""), "\"q\"");
  ini.WriteBool("global", "flag", true);
  ini.WriteInteger("global", "n", -5);
  EXPECT_EQ(ini.ReadString("global", "flag", ""), "1");
  EXPECT_EQ(ini.ReadInteger("global", "n", 0), -5);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ini.DeleteKey("global", "FLAG");
  EXPECT_FALSE(ini.ValueExists("global", "flag"));
  ini.EraseSection("global");
  EXPECT_FALSE(IniHasSection(file, "global"));
  // no temporary file left behind
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.path().c_str());
  while (auto* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names.size(), 3u);  // ".", ".." and the file
}

TEST_F(Ini, SeesOtherWritersAndKeepsTheirChanges) {
  TJynInifiles a(file), b(file);
  a.WriteString("s", "from_a", "1");
  EXPECT_EQ(b.ReadString("s", "from_a", ""), "1");
  b.WriteString("s", "from_b", "2");
  a.WriteString("s", "again_a", "3");
  TJynInifiles c(file);
  EXPECT_EQ(c.ReadSection("s"), (TStringArray{"from_a", "from_b", "again_a"}));
}

TEST_F(Ini, FailedSavesRaiseAndKeepTheOldFile) {
  EXPECT_THROW(IniWriteString(dir / "no/such/folder/x.ini", "s", "k", "v"), EIniFileException);
  WriteFile(file, "[s]\nk=old\n");
  ASSERT_EQ(::chmod(file.c_str(), 0444), 0);
  if (::geteuid() != 0) {  // root may write a read-only file
    EXPECT_THROW(IniWriteString(file, "s", "k", "new"), EIniFileException);
    EXPECT_EQ(ReadFile(file), "[s]\nk=old\n");
  }
}

TEST_F(Ini, UnreadableFileIsNeverOverwritten) {
  ASSERT_EQ(::mkdir(file.c_str(), 0755), 0);  // a folder in place of the file cannot be read
  EXPECT_EQ(IniReadString(file, "s", "k", "def"), "def");
  EXPECT_THROW(IniWriteString(file, "s", "k", "v"), EIniFileException);
}

TEST_F(Ini, UpdateHelpersWriteOnlyChanges) {
  TJynInifiles ini(file);
  EXPECT_FALSE(IniUpdateString(ini, "global", "k", "", ""));
  EXPECT_FALSE(test::FileExists(file));
  EXPECT_TRUE(IniUpdateString(ini, "global", "k", "", "v"));
  EXPECT_EQ(IniReadString(file, "global", "k", ""), "v");
  EXPECT_FALSE(IniUpdateString(ini, "global", "k", "", "v"));
  // an existing key is rewritten back to the default value
  EXPECT_TRUE(IniUpdateString(ini, "global", "k", "", ""));
  EXPECT_TRUE(ini.ValueExists("global", "k"));

  EXPECT_FALSE(IniUpdateInteger(ini, "global", "port", 4000, 4000));
  EXPECT_FALSE(ini.ValueExists("global", "port"));
  EXPECT_TRUE(IniUpdateInteger(ini, "global", "port", 4000, 8080));
  EXPECT_EQ(ini.ReadInteger("global", "port", 0), 8080);
  EXPECT_FALSE(IniUpdateInteger(ini, "global", "port", 4000, 8080));

  EXPECT_FALSE(IniUpdateBool(ini, "global", "b", true, true));
  EXPECT_FALSE(ini.ValueExists("global", "b"));
  EXPECT_TRUE(IniUpdateBool(ini, "global", "b", true, false));
  EXPECT_EQ(ini.ReadString("global", "b", ""), "0");
  ini.WriteString("global", "b", "off");
  EXPECT_FALSE(IniUpdateBool(ini, "global", "b", true, false));  // same meaning, other word
}

// A saver process rewrites the file in a loop with two alternating contents and
// reports each save through a pipe; it is killed with SIGKILL after a random
// number of saves, at a random moment of the next one, and after each kill the
// file must hold one of the two versions whole. The pipe is the only
// synchronisation (no polling of the file against a deadline), so a slow disk
// only makes the test slower.
TEST_F(Ini, AtomicSaveSurvivesKill) {
  const std::string padding(200000, 'p');  // large enough that a write takes a while
  const std::string one = "[global]\npad=" + padding + "\n";
  const std::string two = "[global]\npad=" + padding + "x\n";
  WriteFile(file, one);
  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> saves(1, 6);
  std::uniform_int_distribution<int> moment(0, 3000);  // microseconds into the next save
  for (int round = 0; round < 25; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      TJynInifiles ini(file);
      for (unsigned i = 0;; ++i) {
        ini.WriteString("global", "pad", i % 2 ? padding : padding + "x");
        char saved = 's';
        if (::write(fds[1], &saved, 1) != 1) ::_exit(2);
      }
    }
    ::close(fds[1]);
    // The saver only blocks on the pipe once it is full, far beyond these counts.
    int wanted = saves(rng), seen = 0;
    char buf[8];
    while (seen < wanted) {
      ssize_t n = ::read(fds[0], buf, 1);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_EQ(n, 1) << "the saver ended before saving " << wanted << " times";
      ++seen;
    }
    // Not a wait for anything: it only spreads the kill over the steps of a save.
    ::usleep(static_cast<useconds_t>(moment(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver exited with " << status;
    std::string now = ReadFile(file);
    bool whole = now == one || now == two;
    ASSERT_TRUE(whole) << "round " << round << ": torn file of " << now.size() << " bytes";
    WriteFile(file, one);
  }
}

}  // namespace
}  // namespace zarn
