/*
 * Checks the file layer against a real file system, from single handles up to replacing a whole
 * file in one step. Each test has its own temporary folder, so no state passes between tests.
 * Failures come back as false or as a handle that is not open, with the reason in errno, so errno
 * has to be checked before another call can change it. The replacement tests all follow one path:
 * new content goes to a second file, which takes the target's name only once it is complete.
 */
#include "platform/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/atomic_replace.h"
#include "platform/file_system.h"
#include "platform/folder_handle.h"
#include "tests/support/test_support.h"

namespace zarn::platform {
namespace {

TEST(File, OpenModesTable) {
  test::TempDir d;
  std::string present = d / "present", missing = d / "missing";
  test::WriteFile(present, "abc");
  struct Case {
    OpenMode mode;
    bool onMissing;   // opens when the file is missing
    bool onPresent;   // opens when it exists
    const char* afterPresent;  // content of present after opening it and writing "Z"
  } cases[] = {
      {OpenMode::kRead, false, true, "abc"},
      {OpenMode::kReadWrite, false, true, "Zbc"},
      {OpenMode::kOpenOrCreate, true, true, "Zbc"},
      {OpenMode::kCreateTruncate, true, true, "Z"},
      {OpenMode::kCreateNew, true, false, "abc"},
      {OpenMode::kAppend, true, true, "abcZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    // Both files are reset in each round, because the creating modes leave the missing file behind
    // and the writes change the present one.
    std::filesystem::remove(missing);
    test::WriteFile(present, "abc");
    File m = File::Open(missing, c.mode);
    EXPECT_EQ(m.IsOpen(), c.onMissing);
    if (!c.onMissing) EXPECT_EQ(errno, ENOENT);
    File p = File::Open(present, c.mode);
    EXPECT_EQ(p.IsOpen(), c.onPresent);
    if (!c.onPresent) EXPECT_EQ(errno, EEXIST);
    // The write shows where each mode starts: at offset 0 it turns abc into Zbc, after truncation
    // only Z is left, and appending gives abcZ. A handle opened for reading must refuse it.
    if (p && c.mode != OpenMode::kRead) EXPECT_TRUE(p.WriteAll("Z"));
    if (p && c.mode == OpenMode::kRead) EXPECT_FALSE(p.WriteAll("Z"));
    p.Close();
    EXPECT_EQ(test::ReadFile(present), c.afterPresent);
  }
}

TEST(File, PositionalReadSizeTruncateAndTimes) {
  test::TempDir d;
  File f = File::Open(d / "f", OpenMode::kCreateNew);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f.WriteAll("0123456789"));
  EXPECT_EQ(f.Size(), 10);
  File r = File::Open(d / "f", OpenMode::kRead);
  char buf[8] = {};
  // The arguments are buffer, count and offset: four bytes from offset 3 are "3456".
  EXPECT_EQ(r.ReadAt(buf, 4, 3), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Ten bytes minus offset 7 leaves 3. Starting past the end gives 0, not an error.
  EXPECT_EQ(r.ReadAt(buf, 8, 7), 3);  // short only at the end
  EXPECT_EQ(r.ReadAt(buf, 8, 20), 0);
  std::string all;
  EXPECT_TRUE(r.ReadToEnd(all));  // the positional reads did not move it
  EXPECT_EQ(all, "0123456789");
  EXPECT_TRUE(f.Truncate(4));
  // The second handle sees the new size because both refer to the same file, not to a copy.
  EXPECT_EQ(r.Size(), 4);
  EXPECT_TRUE(f.Flush());
  // Times are in nanoseconds since 1970. They are set after the write and the truncation, since
  // both of those would move the modification time again.
  const int64_t when = 1700000000LL * 1000000000LL;
  EXPECT_TRUE(f.SetTimes(when, when));
  FileStatus st;
  ASSERT_TRUE(GetFileStatus(d / "f", st));
  EXPECT_EQ(st.modifiedNs, when);
  EXPECT_TRUE(st.IsRegular());
  EXPECT_EQ(st.size, 4u);
}

TEST(File, LockConflictsTimeOutAndDieWithTheHandle) {
  test::TempDir d;
  File a = File::Open(d / "lock", OpenMode::kOpenOrCreate);
  // The file is opened twice because the locks belong to the handle: two handles conflict even
  // within one process.
  File b = File::Open(d / "lock", OpenMode::kOpenOrCreate);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a.Lock(LockKind::kExclusive, kTryOnce));
  EXPECT_FALSE(b.Lock(LockKind::kShared, kTryOnce));
  EXPECT_EQ(errno, EWOULDBLOCK);
  // A limited wait that runs out reports the same errno as a single try.
  EXPECT_FALSE(b.Lock(LockKind::kExclusive, 30));
  EXPECT_EQ(errno, EWOULDBLOCK);
  a.Unlock();
  ASSERT_TRUE(a.Lock(LockKind::kShared, kTryOnce));
  EXPECT_TRUE(b.Lock(LockKind::kShared, kTryOnce));  // shared locks share
  // With b's own lock gone, the exclusive lock below can be blocked only by a, so its success
  // shows that closing a released the shared lock.
  b.Unlock();
  a.Close();  // closing releases
  EXPECT_TRUE(b.Lock(LockKind::kExclusive, kTryOnce));
}

TEST(File, NoFollowRefusesALink) {
  test::TempDir d;
  test::WriteFile(d / "real", "x");
  ASSERT_EQ(::symlink((d / "real").c_str(), (d / "link").c_str()), 0);
  EXPECT_FALSE(File::Open(d / "link", OpenMode::kRead, {.noFollow = true}));
  EXPECT_TRUE(File::Open(d / "link", OpenMode::kRead));
  FileStatus st;
  // GetLinkStatus describes the link itself, while GetFileStatus follows it to the regular file.
  ASSERT_TRUE(GetLinkStatus(d / "link", st));
  EXPECT_TRUE(st.IsLink());
  ASSERT_TRUE(GetFileStatus(d / "link", st));
  EXPECT_TRUE(st.IsRegular());
}

TEST(FileSystem, ListCreateRenameRemove) {
  test::TempDir d;
  ASSERT_TRUE(CreateFolder(d / "sub"));
  // An existing folder is an error here, so callers that accept one must check for EEXIST.
  EXPECT_FALSE(CreateFolder(d / "sub"));
  EXPECT_EQ(errno, EEXIST);
  test::WriteFile(d / "a", "1");
  test::WriteFile(d / "b", "2");
  ASSERT_TRUE(RenamePath(d / "a", d / "b"));  // replaces
  EXPECT_EQ(test::ReadFile(d / "b"), "1");
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(d.path(), entries));
  std::map<std::string, FileType> seen;
  for (auto& e : entries) seen[e.name] = e.type;
  // Two entries means that a is gone after the rename and that the listing leaves out "." and
  // "..".
  EXPECT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen["b"], FileType::kRegular);
  EXPECT_EQ(seen["sub"], FileType::kFolder);
  EXPECT_TRUE(RemoveFile(d / "b"));
  EXPECT_TRUE(RemoveFolder(d / "sub"));
  EXPECT_FALSE(ListFolder(d / "sub", entries));
  EXPECT_EQ(errno, ENOENT);
}

TEST(FileSystem, UniqueFilesAndFoldersAreNew) {
  test::TempDir d;
  std::string one, two, folder;
  File a = CreateUniqueFile(d.path(), "p-", ".tmp", one);
  File b = CreateUniqueFile(d.path(), "p-", ".tmp", two);
  ASSERT_TRUE(a && b);
  EXPECT_NE(one, two);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(one.rfind(d / "p-", 0), 0u);
  EXPECT_EQ(one.substr(one.size() - 4), ".tmp");
  FileStatus st;
  ASSERT_TRUE(GetFileStatus(one, st));
  // The file is readable and writable by its owner alone, and mode holds just the permission bits,
  // without the file type.
  EXPECT_EQ(st.mode, 0600u);
  ASSERT_TRUE(CreateUniqueFolder(d.path(), "f-", folder));
  EXPECT_TRUE(IsFolder(folder));
  // A missing parent folder is not created on the way.
  EXPECT_FALSE(CreateUniqueFile(d / "missing", "p-", "", one));
}

TEST(FolderHandle, WorksInsideWithoutFollowingLinks) {
  test::TempDir d;
  ASSERT_TRUE(CreateFolder(d / "outside"));
  FolderHandle root = FolderHandle::Open(d.path());
  ASSERT_TRUE(root);
  ASSERT_EQ(::symlink((d / "outside").c_str(), (d / "planted").c_str()), 0);
  // The link leads to a real folder, so following it would succeed; asking for creation must not
  // change the refusal.
  EXPECT_FALSE(root.OpenChild("planted", true));
  FolderHandle sub = root.OpenChild("sub", true);
  ASSERT_TRUE(sub);
  EXPECT_TRUE(IsFolder(d / "sub"));
  File f = sub.CreateNewFile("a.part");
  ASSERT_TRUE(f.WriteAll("x"));
  f.Close();
  EXPECT_FALSE(sub.CreateNewFile("a.part"));
  EXPECT_EQ(errno, EEXIST);
  // The target is a folder handle plus a name, so a file can also move between two open folders.
  ASSERT_TRUE(sub.Rename("a.part", sub, "a"));
  EXPECT_EQ(test::ReadFile(d / "sub/a"), "x");
  // The link's target does not exist, so a create that followed the link would make a file outside
  // the folder.
  ASSERT_EQ(::symlink((d / "outside/t").c_str(), (d / "sub/link").c_str()), 0);
  EXPECT_FALSE(sub.CreateNewFile("link"));  // never written through
  EXPECT_FALSE(test::FileExists(d / "outside/t"));
  EXPECT_TRUE(sub.RemoveFile("a"));
  EXPECT_TRUE(root.Duplicate().OpenChild("sub", false));
}

TEST(AtomicReplace, StreamedCommitOrAbandon) {
  test::TempDir d;
  std::string target = d / "t.ini";
  test::WriteFile(target, "old");
  {
    // Leaving the block without Commit discards the temporary file and keeps the target.
    AtomicReplace r(target);
    ASSERT_TRUE(r.file().WriteAll("half"));
    EXPECT_TRUE(test::FileExists(r.TempPath()));
  }  // abandoned
  EXPECT_EQ(test::ReadFile(target), "old");
  {
    AtomicReplace r(target);
    ASSERT_TRUE(r.file().WriteAll("new"));
    // Until Commit, readers of the target still get the complete old content.
    EXPECT_EQ(test::ReadFile(target), "old");
    r.Commit();
  }
  EXPECT_EQ(test::ReadFile(target), "new");
  std::vector<FolderEntry> entries;
  ASSERT_TRUE(ListFolder(d.path(), entries));
  // A single entry proves that neither the abandoned nor the committed run left its temporary file
  // behind.
  EXPECT_EQ(entries.size(), 1u);
}

TEST(AtomicReplace, ReplacedLinkIsNotWrittenThrough) {
  test::TempDir d;
  test::WriteFile(d / "elsewhere", "victim");
  ASSERT_EQ(::symlink((d / "elsewhere").c_str(), (d / "cache.crt").c_str()), 0);
  // With kReplace the new file takes the link's own place, and the file the link pointed to keeps
  // its content.
  WriteFileAtomic(d / "cache.crt", "pem", 0644, AtLink::kReplace);
  EXPECT_EQ(test::ReadFile(d / "elsewhere"), "victim");
  FileStatus st;
  // GetFileStatus would report a regular file even if the link had survived, so the link itself is
  // examined.
  ASSERT_TRUE(GetLinkStatus(d / "cache.crt", st));
  EXPECT_TRUE(st.IsRegular());
  EXPECT_EQ(st.mode, 0644u);
  EXPECT_EQ(test::ReadFile(d / "cache.crt"), "pem");
}

TEST(AtomicReplace, CommitReplacementPutsAPartFileInPlace) {

  test::TempDir d;
  test::WriteFile(d / "t", "old");
  File part = File::Open(d / "t.part", OpenMode::kCreateNew);
  ASSERT_TRUE(part.WriteAll("downloaded"));
  ASSERT_TRUE(CommitReplacement(part, d / "t.part", d / "t"));
  EXPECT_EQ(test::ReadFile(d / "t"), "downloaded");
  EXPECT_FALSE(test::FileExists(d / "t.part"));
  // This form takes only paths. With no part file it fails before the target is touched.
  EXPECT_FALSE(CommitReplacement(d / "gone.part", d / "t"));
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(test::ReadFile(d / "t"), "downloaded");
}

// A pipe cannot be flushed to a disk: the flush fails, so the rename must not happen.
TEST(AtomicReplace, FailedFlushLeavesTheOldFile) {
  test::TempDir d;
  test::WriteFile(d / "t", "old");
  ASSERT_EQ(::mkfifo((d / "t.part").c_str(), 0600), 0);
  // Opening a pipe normally waits for a partner at the other end; noBlock avoids that, and the
  // three bytes fit in the pipe's buffer.
  File part = File::Open(d / "t.part", OpenMode::kReadWrite, {.noBlock = true});
  ASSERT_TRUE(part.IsOpen());
  ASSERT_TRUE(part.WriteAll("cut"));
  EXPECT_FALSE(CommitReplacement(part, d / "t.part", d / "t"));
  // EINVAL is what fsync gives for a pipe, so the failure came from the flush and not from the
  // rename.
  EXPECT_EQ(errno, EINVAL);
  EXPECT_FALSE(CommitReplacement(d / "t.part", d / "t"));
  FileStatus st;
  ASSERT_TRUE(GetLinkStatus(d / "t", st));
  ASSERT_TRUE(st.IsRegular());  // a pipe here would block the read below
  EXPECT_EQ(test::ReadFile(d / "t"), "old");
  // After the failure the part is still there under its own name, so the caller decides what
  // happens to it.
  ASSERT_TRUE(GetLinkStatus(d / "t.part", st));
  EXPECT_EQ(st.type, FileType::kOther);
}

}  // namespace
}  // namespace zarn::platform
