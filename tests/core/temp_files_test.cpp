/*
 * Checks the per-user temporary folder, the unique names handed out inside it, and the cleanup
 * that removes registered entries. The fixture points TEMP at a fresh directory, so the tests work
 * on their own folder and not the user's. Names are registered for removal unless the caller
 * declines, and cleanup runs either on request or when a ZarnCommonScope ends. The last test forks
 * to watch the latter from outside.
 */
#include "core/temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/zarncommon.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

// Gives each test its own root and the path where the private folder is expected, which contains
// the effective user id. TearDown clears TEMP before the root directory is destroyed, so the
// variable does not outlive its target.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TEMP", root.path().c_str(), 1);
    zarnDir = root.path() + "/zarn-" + std::to_string(geteuid());
  }
  void TearDown() override { unsetenv("TEMP"); }
  test::TempDir root;
  std::string zarnDir;
};

TEST_F(TempFiles, PrivateFolderIsCreatedAndChecked) {
  EXPECT_EQ(ZarnTempDir(), zarnDir);
  struct stat st {};
  ASSERT_EQ(lstat(zarnDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ZarnTempDir(), zarnDir);  // an existing private folder is fine
  // Group access alone is enough for refusal, even though the owner is still right.
  chmod(zarnDir.c_str(), 0770);
  EXPECT_THROW(ZarnTempDir(), EInOutError);
  rmdir(zarnDir.c_str());
  // The link leads to a real directory, so only a check that does not follow links can refuse it.
  ASSERT_EQ(symlink(root.path().c_str(), zarnDir.c_str()), 0);
  EXPECT_THROW(ZarnTempDir(), EInOutError);
  unlink(zarnDir.c_str());
  test::WriteFile(zarnDir, "file");
  EXPECT_THROW(ZarnTempDir(), EInOutError);
}

// Only root can create a folder that belongs to someone else. Asking for a file name must fail as
// well, since names are placed in that folder.
TEST_F(TempFiles, FolderOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  auto r = test::RunProgram({"/usr/bin/install", "-d", "-o", "nobody", "-m", "0777", zarnDir},
                            {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THROW(ZarnTempDir(), EInOutError);
  EXPECT_THROW(UniqueTempFileName(".txt"), EInOutError);
}

TEST_F(TempFiles, UniqueNames) {
  std::string f = UniqueTempFileName(".json", "pre-", false);
  EXPECT_EQ(f.rfind(zarnDir + "/pre-", 0), 0u);
  // Slash, the 4 characters of "pre-", 8 random ones and the 5 of ".json".
  EXPECT_EQ(f.size(), zarnDir.size() + 1 + 4 + 8 + 5);
  EXPECT_EQ(f.substr(zarnDir.size() + 5, 8).find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"),
            std::string::npos);
  // Only a name is returned; creating the file is left to the caller. The folder below exists
  // because its last argument asks for that.
  EXPECT_FALSE(test::FileExists(f));
  std::string d = UniqueTempDir("", "d", false, true);
  struct stat st {};
  ASSERT_EQ(stat(d.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(UniqueTempFileName(), UniqueTempFileName());

  std::string a = TemporaryDirectory(root.path());
  EXPECT_EQ(a.rfind(root.path() + "/", 0), 0u);
  EXPECT_FALSE(test::FileExists(a));
  std::string b = TemporaryDirectory(root.path());
  EXPECT_NE(a, b);
}

TEST_F(TempFiles, CleanupRemovesOnlyOwnEntriesAndFollowsNoLinks) {
  test::TempDir outside;
  test::WriteFile(outside / "keep", "precious");
  std::string f = UniqueTempFileName(".tmp");
  test::WriteFile(f, "x");
  // The false keeps this name out of the cleanup list, so the file must survive although it lies
  // in the private folder.
  std::string unregistered = UniqueTempFileName(".tmp", "", false);
  test::WriteFile(unregistered, "y");
  std::string gone = UniqueTempFileName();
  UnregisterTempFile(gone);
  test::WriteFile(gone, "z");
  std::string d = UniqueTempDir();
  test::WriteFile(d + "/inner", "1");
  // Cleanup has to delete this link itself and not descend through it, or the file "keep" outside
  // would go too.
  ASSERT_EQ(symlink(outside.path().c_str(), (d + "/link").c_str()), 0);
  // A registered folder outside the private one, or reached through "..", stays.
  RegisterTempDir(outside.path());
  RegisterTempDir(zarnDir + "/../" + std::string(root.path()).substr(root.path().rfind('/') + 1));
  // A prefix match on the name alone no longer counts.
  std::string sibling = zarnDir + "other";
  mkdir(sibling.c_str(), 0700);
  RegisterTempDir(sibling);

  CleanupTempFiles();
  EXPECT_FALSE(test::FileExists(f));
  EXPECT_FALSE(test::FileExists(d));
  EXPECT_TRUE(test::FileExists(unregistered));
  EXPECT_TRUE(test::FileExists(gone));
  EXPECT_TRUE(test::FileExists(outside / "keep"));
  EXPECT_TRUE(test::FileExists(sibling));
  EXPECT_TRUE(test::FileExists(zarnDir));
}

// In another process: the end of run, normal or by an exception, cleans up,
// and a link inside a registered folder keeps its target.
TEST_F(TempFiles, EndOfRunCleansUpEvenAfterAnException) {
  test::TempDir keep;
  test::WriteFile(keep / "file", "keep me");
  for (bool raise : {false, true}) {
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipefd[0]);
      std::string d;
      try {
        // Leaving this block destroys the scope, and that is what cleans up, both on the normal
        // way out and when the throw unwinds the stack.
        ZarnCommonScope scope;
        d = UniqueTempDir();
        symlink(keep.path().c_str(), (d + "/keep").c_str());
        [[maybe_unused]] auto w = write(pipefd[1], d.data(), d.size());
        close(pipefd[1]);
        if (raise) throw EConvertError("boom");
      } catch (const std::exception&) {
      }
      // Ends the child without exit handlers, so the cleanup seen by the parent can only come from
      // the scope. It also keeps the child from carrying on with the remaining tests.
      _exit(0);
    }
    // While the parent held its own write end, read could wait forever for a child that died
    // without writing.
    close(pipefd[1]);
    char buf[4096];
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    close(pipefd[0]);
    int status = 0;
    // The folder may still exist while the child runs, so the checks wait for its end.
    waitpid(pid, &status, 0);
    ASSERT_GT(n, 0);
    EXPECT_FALSE(test::FileExists(std::string(buf, static_cast<size_t>(n)))) << raise;
    EXPECT_TRUE(test::FileExists(keep / "file")) << raise;
  }
}

}  // namespace
}  // namespace zarn
