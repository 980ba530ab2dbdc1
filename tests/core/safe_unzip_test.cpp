/*
 * Builds small archives with Python, some with patched headers or awkward names, and runs
 * SafeUnzip on them. A failed extraction must leave the destination as it was: absent if it did
 * not exist, otherwise with its old content. The options add hooks and outputs: a check before
 * members land, hashes, kept contents, and whether the folder was made. A run that writes nothing
 * must reach the same verdict as a real one, so the last test compares the two. Python, and
 * sha256sum for the hashes, serve as independent references.
 */
#include "core/safe_unzip.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

// Writes an archive with Python's zipfile, then patches header fields of the
// first member in both its local and central header (offsets of the local one):
// 14 CRC, 22 size; "data" flips the first byte of its data; "local-" patches the
// local header only; "nul" puts a NUL in the name.
void MakeArchive(const std::string& path, const std::string& patch, bool zip64 = false) {
  // The members are a.txt with 120000 deflated bytes, s.dat with 76800 stored bytes and an empty
  // sub/e.txt. A patch starting with "stored" hits s.dat, others hit a.txt. The walk through the
  // central directory skips 46 fixed bytes plus the name, extra and comment lengths per entry.
  // "size" declares 10 bytes in both headers, "data" flips the byte at offset 100 of the stored
  // data, and "name" changes the case of the first letter in the local header.
  std::string script =
      "import sys, struct, zipfile\n"
      "path, patch, z64 = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
      "with zipfile.ZipFile(path, 'w') as z:\n"
      "    for name, data, method in [('a.txt', b'abc' * 40000, zipfile.ZIP_DEFLATED),\n"
      "                               ('s.dat', bytes(range(256)) * 300, zipfile.ZIP_STORED),\n"
      "                               ('sub/e.txt', b'', zipfile.ZIP_DEFLATED)]:\n"
      "        info = zipfile.ZipInfo(name, (2020, 1, 2, 3, 4, 6))\n"
      "        info.compress_type = method\n"
      "        with z.open(info, 'w', force_zip64=z64) as f:\n"
      "            f.write(data)\n"
      "b = bytearray(open(path, 'rb').read())\n"
      "cd = b.find(b'PK\\x01\\x02')\n"
      "member = 1 if patch.startswith('stored') else 0\n"
      "lh = [i for i in range(len(b)) if b[i:i+4] == b'PK\\x03\\x04'][member]\n"
      "c = cd\n"
      "for _ in range(member):\n"
      "    n, e, k = struct.unpack('<HHH', b[c+28:c+34]); c += 46 + n + e + k\n"
      "if patch.endswith('crc'):\n"
      "    for o in (lh + 14, c + 16)[:1 if patch.startswith('local') else 2]: b[o] ^= 0xFF\n"
      "if patch.endswith('size'):\n"
      "    for o in (lh + 22, c + 24): b[o:o+4] = struct.pack('<I', 10)\n"
      "if patch.endswith('data'):\n"
      "    n, e = struct.unpack('<HH', b[lh+26:lh+30]); b[lh + 30 + n + e + 100] ^= 0xFF\n"
      "if patch.endswith('name'):\n"
      "    b[lh + 30] ^= 0x20\n"
      "if patch.endswith('nul'):\n"
      "    b[lh + 31] = 0; b[c + 47] = 0\n"
      "open(path, 'wb').write(b)\n";
  auto r = test::RunProgram({"/usr/bin/python3", "-c", script, path, patch, zip64 ? "1" : "0"}, {});
  // A failed ASSERT returns from this helper only; the calling test goes on, with the failure
  // recorded.
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(SafeUnzip, WritesEveryMemberOfPlainAndZip64Archives) {
  // The zip64 round forces the wider size fields on the same members, so both header layouts must
  // give identical results.
  for (bool zip64 : {false, true}) {
    test::TempDir t;
    MakeArchive(t / "ok.zip", "none", zip64);
    auto names = SafeUnzip(t / "ok.zip", t / "out");
    // Names come back in archive order.
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "s.dat", "sub/e.txt"}));
    std::string abc;
    for (int i = 0; i < 40000; ++i) abc += "abc";
    // Compared through EXPECT_TRUE, so a mismatch does not print 120000 characters.
    EXPECT_TRUE(test::ReadFile(t / "out/a.txt") == abc);
    EXPECT_EQ(test::ReadFile(t / "out/s.dat").size(), 256u * 300u);
    EXPECT_EQ(test::ReadFile(t / "out/sub/e.txt"), "");
  }
}

// A wrong checksum and wrong data both surface as a CRC error. A declared size of 10 is exceeded
// by the real 120000 or 76800 bytes, which is reported as larger than declared.
TEST(SafeUnzip, BadCrcOrSizeFailsAndRemovesTheFolderItMade) {
  struct Row {
    const char* patch;
    const char* why;
  } rows[] = {
      {"deflated-crc", "Error extracting a.txt: CRC error"},
      {"deflated-size", "Error extracting a.txt: larger than declared"},
      {"stored-data", "Error extracting s.dat: CRC error"},
      {"stored-size", "Error extracting s.dat: larger than declared"},
  };
  // Each failure also names the archive and the destination.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.patch);
    test::TempDir t;
    MakeArchive(t / "bad.zip", r.patch);
    try {
      SafeUnzip(t / "bad.zip", t / "out", TSafeUnzipOptions{});
      ADD_FAILURE() << "no error";
    } catch (const EZipExtractError& e) {
      EXPECT_EQ(e.what(), std::string(r.why) + " (archive " + (t / "bad.zip") + ", destination " +
                              (t / "out") + ")");
    }
    // The folder did not exist before, so the failed run has to remove it again.
    EXPECT_FALSE(std::filesystem::exists(t / "out"));
    // An existing folder is left exactly as it was: nothing of the archive lands.
    test::WriteFile(t / "out/a.txt", "mine");
    // The same archive once more, now with a destination that holds a file of the same name as the
    // first member.
    EXPECT_THROW(SafeUnzip(t / "bad.zip", t / "out", TSafeUnzipOptions{}), EZipExtractError);
    EXPECT_EQ(test::ReadFile(t / "out/a.txt"), "mine");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t / "out"), {}), 1);
    // Just the archive and the destination remain in the parent folder, so no working folder is
    // left beside them.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 2);  // bad.zip, out
  }
}

// Our own directory reader stands in for libzip's consistency check: a local
// header that disagrees with the central one fails before anything is written.
TEST(SafeUnzip, LocalHeaderDisagreeingWithTheDirectoryFailsBeforeWriting) {
  // Only the local header is changed here: the checksum in one round, the first letter of the name
  // in the other.
  for (const char* patch : {"local-crc", "local-name"}) {
    SCOPED_TRACE(patch);
    test::TempDir t;
    MakeArchive(t / "bad.zip", patch);
    EXPECT_THROW(SafeUnzip(t / "bad.zip", t / "out"), EZipExtractError);
    EXPECT_FALSE(std::filesystem::exists(t / "out"));
  }
}

// The name written would be cut at the NUL, so it is not the one checked.
TEST(SafeUnzip, NameWithANulIsUnsafe) {
  test::TempDir t;
  MakeArchive(t / "nul.zip", "nul");
  // The refusal has its own exception type, unlike damaged data, which raises EZipExtractError.
  EXPECT_THROW(SafeUnzip(t / "nul.zip", t / "out"), EUnsafeZipMember);
  EXPECT_FALSE(std::filesystem::exists(t / "out"));
}

// Writes an archive of the given (name, content) members with Python's zipfile.
void MakeNamedArchive(const std::string& path, const std::vector<std::string>& names) {
  // Each member's content contains its own name, so a test can tell from a file which member it
  // came from.
  std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
      "    for n in sys.argv[2:]:\n"
      "        z.writestr(n, 'content of ' + n)\n";
  std::vector<std::string> argv{"/usr/bin/python3", "-c", script, path};
  argv.insert(argv.end(), names.begin(), names.end());
  auto r = test::RunProgram(argv, {});
  ASSERT_EQ(r.status, 0) << r.err;
}

// Reserved device names count in any letter case, with any extension, and as a folder too. Of two
// names that fold together, the later one is reported and the earlier one is given as the reason.
TEST(SafeUnzip, NamesWindowsCannotHoldOrThatFoldTogetherAreRefusedSayingWhy) {
  struct Row {
    std::vector<std::string> names;
    const char* message;  // after "Unsafe filename "
  } rows[] = {
      {{"CON"}, "CON in zip file %: Windows cannot hold the name"},
      {{"sub/nul.txt"}, "sub/nul.txt in zip file %: Windows cannot hold the name"},
      {{"Com1.tar.gz"}, "Com1.tar.gz in zip file %: Windows cannot hold the name"},
      {{"trail."}, "trail. in zip file %: Windows cannot hold the name"},
      {{"space "}, "space  in zip file %: Windows cannot hold the name"},
      {{"AUX/x"}, "AUX/x in zip file %: Windows cannot hold the name"},
      {{"a?b"}, "a?b in zip file %: Windows cannot hold the name"},
      {{"\xC3\x84.txt", "\xC3\xA4.txt"}, "\xC3\xA4.txt in zip file %: the name is the same as \xC3\x84.txt once letter case is folded"},
      {{"Dup.txt", "dUP.TXT"}, "dUP.TXT in zip file %: the name is the same as Dup.txt once letter case is folded"},
      {{"../up"}, "../up in zip file %: the name is absolute or climbs out of the destination"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.names.back());
    test::TempDir t;
    MakeNamedArchive(t / "n.zip", r.names);
    try {
      SafeUnzip(t / "n.zip", t / "out");
      ADD_FAILURE() << "no error";
    } catch (const EUnsafeZipMember& e) {
      std::string expected = std::string("Unsafe filename ") + r.message;
      // The archive's path is known only at run time, so "%" marks its place in the table.
      expected.replace(expected.find('%'), 1, t / "n.zip");
      // Only the start of the message is compared; what follows the reason is left open.
      EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected);
    }
    EXPECT_FALSE(std::filesystem::exists(t / "out"));
  }
  // Names that only look alike stay apart; a dot inside a word is fine.
  test::TempDir t;
  // Folding does not turn the sharp s into "ss", so the last two names count as different, and
  // "nul2" is not a device name.
  MakeNamedArchive(t / "ok.zip", {"conf.txt", "a.b.c", "nul2", "\xC3\x9F.txt", "ss.txt"});
  EXPECT_EQ(SafeUnzip(t / "ok.zip", t / "out").size(), 5u);
}

TEST(SafeUnzip, ExistingFolderGetsMembersOnlyAfterTheCheckAndNamesCannotMeetOurs) {
  test::TempDir t;
  // The name the extractor once used for its temporary file of a.txt.
  MakeNamedArchive(t / "ok.zip", {"a.txt", ".a.txt.part0", "sub/b.txt"});
  test::WriteFile(t / "out/a.txt", "old");
  test::WriteFile(t / "out/keep.txt", "mine");
  TSafeUnzipOptions refuse;
  std::string checked;
  // The check sees the extracted members in a folder other than the destination, before the
  // destination is touched. Throwing from it cancels the extraction.
  refuse.check = [&](const std::string& folder, const std::vector<std::string>& names) {
    EXPECT_EQ(names.size(), 3u);
    checked = folder;
    EXPECT_EQ(test::ReadFile(folder + "/a.txt"), "content of a.txt");
    throw EZarnException("refused");
  };
  EXPECT_THROW(SafeUnzip(t / "ok.zip", t / "out", refuse), EZarnException);
  EXPECT_NE(checked, t / "out");
  // The folder shown to the check must be gone after the refusal, while the old a.txt stays and no
  // sub folder appears.
  EXPECT_FALSE(std::filesystem::exists(checked));
  EXPECT_EQ(test::ReadFile(t / "out/a.txt"), "old");
  EXPECT_FALSE(std::filesystem::exists(t / "out/sub"));

  // Starts as true so that the false expected below must have been written by the call.
  bool created = true;
  TSafeUnzipOptions accept;
  accept.createdFolder = &created;
  SafeUnzip(t / "ok.zip", t / "out", accept);
  EXPECT_FALSE(created);
  // Members replace files of the same name, and files the archive does not mention, such as
  // keep.txt, survive.
  EXPECT_EQ(test::ReadFile(t / "out/a.txt"), "content of a.txt");
  EXPECT_EQ(test::ReadFile(t / "out/.a.txt.part0"), "content of .a.txt.part0");
  EXPECT_EQ(test::ReadFile(t / "out/sub/b.txt"), "content of sub/b.txt");
  EXPECT_EQ(test::ReadFile(t / "out/keep.txt"), "mine");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(t.path()), {}), 2);  // no scratch left
}

TEST(SafeUnzip, EmptyArchiveInMemoryHasNoMembers) {
  test::TempDir t;
  // An archive without members is just its 22-byte end record: a four-byte signature and 18 zero
  // bytes, which include the entry counts.
  std::string bytes = std::string("PK\x05\x06", 4) + std::string(18, '\0');
  TSafeUnzipOptions options;
  // With bytes set the content comes from memory, so no file called empty.zip has to exist.
  options.bytes = &bytes;
  EXPECT_TRUE(SafeUnzip("empty.zip", t / "out", options).empty());
}

TEST(SafeUnzip, HashesWhatItWritesAndSaysWhetherItMadeTheFolder) {
  test::TempDir t;
  MakeArchive(t / "ok.zip", "none");
  std::vector<std::string> sha;
  bool created = false;
  TSafeUnzipOptions opts;
  opts.sha256 = &sha;
  opts.createdFolder = &created;
  SafeUnzip(t / "ok.zip", t / "out", opts);
  EXPECT_TRUE(created);
  ASSERT_EQ(sha.size(), 3u);
  auto r = test::RunProgram({"/usr/bin/sha256sum", t / "out/a.txt", t / "out/s.dat", t / "out/sub/e.txt"}, {});
  auto lines = test::Lines(r.out);
  ASSERT_EQ(lines.size(), 3u);
  // Hashes stand in the order of the members, and sha256sum puts its 64 hex digits first on each
  // line.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(lines[i].substr(0, 64), sha[i]);
  // Again into the folder now there: replaced, not made.
  SafeUnzip(t / "ok.zip", t / "out", opts);
  EXPECT_FALSE(created);
  EXPECT_EQ(sha[0], lines[0].substr(0, 64));
}

// Without writing, a read gives what the extraction gives (hashes, refusals) and
// leaves no folder behind.
TEST(SafeUnzip, WritingNothingGivesTheExtractionsVerdict) {
  test::TempDir t;
  MakeArchive(t / "ok.zip", "none");
  std::vector<std::string> written, read, kept;
  TSafeUnzipOptions opts;
  opts.sha256 = &written;
  SafeUnzip(t / "ok.zip", t / "out", opts);
  // The marker differs from the expected empty text, so the comparison below also shows that the
  // check was called.
  std::string checked = "-";
  opts.sha256 = &read;
  opts.writeNothing = true;
  // Selects the members whose content is handed back. kept still gets one entry per member, empty
  // for those not selected, so its indexes match the returned names.
  opts.keep = [](const std::string& name, uint64_t) { return name == "s.dat"; };
  opts.kept = &kept;
  opts.check = [&](const std::string& folder, const std::vector<std::string>&) { checked = folder; };
  EXPECT_EQ(SafeUnzip(t / "ok.zip", t / "none", opts), (std::vector<std::string>{"a.txt", "s.dat", "sub/e.txt"}));
  EXPECT_EQ(read, written);
  // Nothing is written, so there is no folder to show and the check receives an empty path.
  EXPECT_EQ(checked, "");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_TRUE(kept[1] == test::ReadFile(t / "out/s.dat"));
  EXPECT_EQ(kept[0], "");
  EXPECT_FALSE(std::filesystem::exists(t / "none"));

  // A row uses one of its two fields: a patch picks MakeArchive, and an empty patch builds an
  // archive from the names.
  struct Row {
    const char* patch;               // of MakeArchive, or "" for names
    std::vector<std::string> names;  // of MakeNamedArchive
  } rows[] = {
      {"deflated-crc", {}},
      {"stored-size", {}},
      {"local-name", {}},
      {"", {"a", "a/b"}},      // a file where a folder must be
      {"", {"a/b/c", "a/b"}},  // the same, deeper
      {"", {"a/", "a"}},       // a folder member and a file of one name
      {"", {"../x"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.patch) + (r.names.empty() ? "" : r.names[0] + " " + r.names.back()));
    test::TempDir u;
    if (*r.patch) MakeArchive(u / "bad.zip", r.patch);
    else MakeNamedArchive(u / "bad.zip", r.names);
    // Exception class and message go into one text, so the comparison covers both. An empty text
    // means that no error was raised.
    std::string wrote, didNotWrite;
    try {
      SafeUnzip(u / "bad.zip", u / "out");
    } catch (const EZarnException& e) {
      wrote = e.ClassName() + std::string(": ") + e.what();
    }
    TSafeUnzipOptions nothing;
    nothing.writeNothing = true;
    try {
      // Archive path and destination are the same as in the writing run, because error messages
      // name them and would otherwise differ.
      SafeUnzip(u / "bad.zip", u / "out", nothing);
    } catch (const EZarnException& e) {
      didNotWrite = e.ClassName() + std::string(": ") + e.what();
    }
    // Needed beside the comparison: if neither run failed, two empty texts would match.
    EXPECT_NE(wrote, "");
    EXPECT_EQ(didNotWrite, wrote);
    EXPECT_FALSE(std::filesystem::exists(u / "out"));
  }
}

}  // namespace
}  // namespace zarn
