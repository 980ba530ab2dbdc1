/*
 * Writes one set of members, from a text of 700 KiB down to empty files and a bare folder entry,
 * with WriteZipMembers and has the archive read back by unzip, Python's zipfile and libzip. SetUp
 * fills the item list afresh for each test, and the expected names, methods, sizes and contents
 * are derived from that list, so a new item is covered without further edits. The parameterised
 * suite varies piece size, zip64 settings and threads. The single tests pin identical output
 * across thread counts, the cost of splitting, cancelling and a missing source file.
 */
#include "packages/package_zip.h"

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "packages/uzarnpackage.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using pkgint::ZipWriteItem;
using pkgint::ZipWriteOptions;
using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// Draws from 3000 words, so the text compresses well. The fixed seed gives the same text in each
// run, and the final cut may split the last word.
std::string Words(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < size) s += "w" + std::to_string(rng() % 3000) + " ";
  s.resize(size);
  return s;
}
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class ZipWriter : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<ZipWriteItem> items;

  void SetUp() override {
    Add("ZARN/control", "package: demo\nversion: 1\n", false);
    // At a chunk size of 64 KiB this is ten full pieces and one of 61453 bytes; at 1 MiB it is a
    // single piece.
    Add("big.txt", Words(700 * 1024 + 13, 1), false);
    Add("noise.dat", Noise(300 * 1024 + 7, 2), true);
    Add("noise.txt", Noise(150 * 1024, 3), false);  // deflate that does not shrink
    Add("empty.txt", "", false);
    Add("empty.dat", "", true);
    // zipfile decodes a name as cp437 unless the entry's UTF-8 flag is set, so this name comes
    // back intact only with the flag.
    Add("d\xc3\xa9j\xc3\xa0.txt", "accents", false);
    // The empty source path marks a folder entry: method 0 and no data.
    items.push_back({"nothing/", "", false});
    Add("z.json", "{\"k\": 1}", false);
  }
  void Add(const std::string& name, const std::string& content, bool stored) {
    std::string file = dir / ("src/" + name);
    WriteFile(file, content);
    items.push_back({name, file, stored});
  }
  // unzip -t, Python's zipfile (order, methods, content) and libzip with its
  // consistency checks must all accept the archive.
  void ExpectReadable(const std::string& archive) {
    auto t = test::RunProgram({"/usr/bin/unzip", "-tq", archive}, {});
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "assert z.testzip() is None\n"
        "for i in z.infolist():\n"
        "    print(i.filename, i.compress_type, len(z.read(i)))\n";
    auto py = test::RunProgram({"/usr/bin/python3", "-c", script, archive}, {});
    ASSERT_EQ(py.status, 0) << py.err;
    TStringArray expected;
    for (const auto& it : items) {
      size_t size = it.file.empty() ? 0 : fs::file_size(it.file);
      // The method follows the request, not the result: noise.txt and empty.txt must still say 8
      // (deflate) although they gain nothing by it.
      expected.push_back(it.name + " " + (it.file.empty() || it.stored ? "0" : "8") + " " + std::to_string(size));
    }
    EXPECT_EQ(test::Lines(py.out), expected);
    auto za = pkgint::OpenZipRead(archive, nullptr, true);
    ASSERT_EQ(zip_get_num_entries(za.get(), 0), static_cast<zip_int64_t>(items.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      std::string got;
      ASSERT_TRUE(pkgint::ZipStreamMember(za.get(), i, [&](const char* d, size_t n) { got.append(d, n); }))
          << items[i].name;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of KiB.
      EXPECT_TRUE(got == (items[i].file.empty() ? "" : ReadFile(items[i].file))) << items[i].name;
    }
  }
};

struct WriterCase {
  const char* label;
  size_t chunkSize;
  uint64_t zip64From;
  bool zip64End;
  unsigned threads;
};

class ZipWriterCases : public ZipWriter, public ::testing::WithParamInterface<WriterCase> {};

TEST_P(ZipWriterCases, ArchiveIsReadByEveryReader) {
  const WriterCase& c = GetParam();
  ZipWriteOptions o;
  o.chunkSize = c.chunkSize;
  o.zip64From = c.zip64From;
  o.zip64End = c.zip64End;
  o.threads = c.threads;
  std::string archive = dir / "out.zip";
  auto r = pkgint::WriteZipMembers(archive, items, o);
  EXPECT_FALSE(r.canceled);
  // Both values describe the finished file, so they must include the directory at its end.
  EXPECT_EQ(r.size, static_cast<int64_t>(fs::file_size(archive)));
  EXPECT_EQ(r.md5, HashFile(archive, hfMd5));
  ExpectReadable(archive);
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZipWriterCases,
                         ::testing::Values(WriterCase{"whole", 1 << 20, 0xFF000000, false, 0},
                                           WriterCase{"pieces", 64 * 1024, 0xFF000000, false, 4},
                                           WriterCase{"zip64", 64 * 1024, 0, true, 3},
                                           WriterCase{"zip64_whole", 1 << 20, 0, true, 1}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(ZipWriter, OutputDoesNotDependOnTheNumberOfThreads) {
  std::erase_if(items, [](const ZipWriteItem& it) { return it.file.empty(); });  // folder time is "now"
  ZipWriteOptions o;
  o.chunkSize = 64 * 1024;
  o.threads = 1;
  auto one = pkgint::WriteZipMembers(dir / "one.zip", items, o);
  o.threads = 8;
  auto many = pkgint::WriteZipMembers(dir / "many.zip", items, o);
  EXPECT_EQ(one.md5, many.md5);
}

TEST_F(ZipWriter, PiecesCompressAboutAsWellAsOneStream) {
  ZipWriteOptions o;
  auto whole = pkgint::WriteZipMembers(dir / "whole.zip", items, o);
  o.chunkSize = 64 * 1024;
  auto pieces = pkgint::WriteZipMembers(dir / "pieces.zip", items, o);
  // Each piece starts with the previous 32 KiB as dictionary: a few bytes per piece more.
  EXPECT_LT(pieces.size, whole.size + whole.size / 50);
}

TEST_F(ZipWriter, CancelStopsAndMissingFileRaises) {
  ZipWriteOptions o;
  o.chunkSize = 64 * 1024;
  int calls = 0;
  o.progress = [&](int64_t done, int64_t total) {
    EXPECT_LE(done, total);
    // True for calls one and two, false for the third; the count of 3 below shows that no call
    // follows the refusal.
    return ++calls < 3;
  };
  EXPECT_TRUE(pkgint::WriteZipMembers(dir / "c.zip", items, o).canceled);
  EXPECT_EQ(calls, 3);
  items.push_back({"gone.txt", dir / "src/gone.txt", false});
  EXPECT_THROW(pkgint::WriteZipMembers(dir / "m.zip", items), EZarnException);
}

}  // namespace
}  // namespace zarn
