/*
 * Tests the calls that upload, merge, delete and download packages, by comparing messages and
 * request targets with what the fake server received. Each test starts from an Env: a logged-on
 * connection that reports to a recording progress object, a folder for test files and a request
 * log emptied after the log-on. Entries in that log are therefore the test's own, and an empty log
 * proves that nothing was sent. Server errors come from answers scripted just before the call that
 * should meet them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "connections/mgmt_server_api.h"
#include "tests/connections/server_fixture.h"

namespace zarn {
namespace {

using test::Shell;

using servertest::kPassword;
using servertest::NewFake;
using servertest::Pki;

// Records progress; cancels once the position passes `cancelAt` (-1: never).
class TestNotification : public IProgressNotification {
 public:
  std::shared_ptr<IProgressNotification> NewStep(const std::string&, const std::string&, int64_t) override {
    // No step objects are given out; the updates and messages counted here are those made on this
    // object itself.
    return nullptr;
  }
  bool GetCanceled() const override { return canceled; }
  void SetCanceled(bool value) override { canceled = value; }
  void UpdateProgress(int64_t position, int64_t) override {
    ++updates;
    // Only sets the flag; the running work has to ask GetCanceled and stop by itself. Reaching the
    // limit is enough: with cancelAt 5, position 5 already cancels.
    if (cancelAt >= 0 && position >= cancelAt) canceled = true;
  }
  void Progress(const std::string& message, int64_t, int64_t) override { messages.push_back(message); }
  void Finish() override {}
  std::atomic<bool> canceled{false};
  int64_t cancelAt = -1;
  int updates = 0;
  std::vector<std::string> messages;
};

struct Env {
  std::shared_ptr<fakes::FakeMgmtServer> fake = NewFake();
  std::shared_ptr<TestNotification> progress = std::make_shared<TestNotification>();
  std::shared_ptr<TZarnServer> s;
  test::TempDir dir;
  Env() {
    // The connection is built here and not by the fixture's Connect, because the progress object
    // has to be passed to Create.
    s = TZarnServer::Create(progress);
    s->SetZarnServerURL(fake->Url());
    s->SetServerCABundle(Pki().caCert);
    s->SetSessionUser("admin");
    std::string error;
    // GoogleTest's fatal assertions cannot be used in a constructor, so a failed log-on is only
    // recorded and the test goes on.
    if (!s->Login(zlmPassword, error, false, kPassword)) ADD_FAILURE() << error;
    fake->ClearLog();
  }
  // Writes a file of exactly the given size from one repeated block of 1 MiB, so large files need
  // little memory. The stream closes on return, so the caller finds the file complete.
  std::string File(const std::string& name, int64_t size) {
    std::string path = dir / name;
    std::ofstream f(path, std::ios::binary);
    std::string block(1 << 20, '\0');
    // 131 is odd, so the pattern runs through all 256 byte values before it repeats: 7, 138, 13
    // and so on.
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 131 + 7) & 0xff);
    // The last write is cut to what remains: a size of 3000 gives one write of 3000 bytes, 24 MiB
    // gives 24 full blocks, and 0 gives an empty file.
    for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size()))
      f.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(size - done, block.size())));
    return path;
  }
};

TEST(serverPackages, UploadFileStreamsAndChecksTheHash) {
  Env e;
  std::string path = e.File("big.bin", 24 << 20);
  std::string result, message, hash;
  // The hash string is passed empty, so the call works the hash out and writes it back.
  ASSERT_TRUE(e.s->UploadFile(path, result, message, &hash)) << message;
  // With -r openssl prints the digest first, and a SHA-256 digest is 64 hex digits long.
  std::string expected = Shell("openssl dgst -sha256 -r " + path).substr(0, 64);
  ASSERT_EQ(e.fake->Uploads().size(), 1u);
  EXPECT_EQ(e.fake->Uploads()[0].sha256, expected);
  EXPECT_EQ(e.fake->Uploads()[0].size, 24 << 20);
  EXPECT_EQ(hash, expected);
  EXPECT_EQ(result, expected);
  EXPECT_EQ(message, "File uploaded");
  EXPECT_EQ(e.progress->messages.front(), "Calculating hash of big.bin file...");
  EXPECT_GT(e.progress->updates, 1);
  // A given hash is sent as it is: the fake refuses a wrong one.
  std::string wrong(64, '0');
  EXPECT_FALSE(e.s->UploadFile(path, result, message, &wrong));
  EXPECT_EQ(message, "Hash mismatch");
}

TEST(serverPackages, CancelDuringTheHashSendsNothing) {
  Env e;
  std::string path = e.File("big.bin", 64 << 20);
  // Cancels early in the hashing, which comes before the first request.
  e.progress->cancelAt = 5;
  std::string result, message;
  EXPECT_FALSE(e.s->UploadFile(path, result, message));
  EXPECT_EQ(message, "Action canceled by user");
  EXPECT_TRUE(e.fake->Log().empty());
}

TEST(serverPackages, UploadPackageMessages) {
  Env e;
  std::string path = e.File("tis-demo_1.0_all.zarn", 3000);
  std::string message, uploaded;
  ASSERT_TRUE(e.s->UploadPackage(path, message, uploaded)) << message;
  EXPECT_EQ(message, " : 1 package(s) uploaded");
  EXPECT_EQ(uploaded, "tis-demo_1.0_all.zarn");
  // The size and name travel in the query, and the size is that of the file.
  EXPECT_EQ(e.fake->Log().back().target, "/api/v3/upload_packages?filesize=3000&filenames=tis-demo_1.0_all.zarn");

  e.fake->Script("/api/v3/upload_packages", fakes::Answer(500, "Internal error"));
  EXPECT_FALSE(e.s->UploadPackage(path, message, uploaded));
  // A plain text answer is quoted in the message together with the status.
  EXPECT_EQ(message, "Upload error for tis-demo_1.0_all.zarn : Internal error status: 500");

  // A missing file must fail before any request, so the log may not grow.
  size_t before = e.fake->Log().size();
  EXPECT_FALSE(e.s->UploadPackage(e.dir / "missing.zarn", message, uploaded));
  EXPECT_NE(message.find("missing.zarn"), std::string::npos);
  EXPECT_EQ(e.fake->Log().size(), before);
}

TEST(serverPackages, UploadPackagesIsOneMultipartRequest) {
  Env e;
  std::string a = e.File("a.zarn", 5000), b = e.File("b.zarn", 70000);
  std::string message;
  ASSERT_TRUE(e.s->UploadPackages({a, b}, message)) << message;
  EXPECT_EQ(message, " : 2 package(s) uploaded");
  auto ups = e.fake->Uploads();
  ASSERT_EQ(ups.size(), 2u);
  // Looked up by part name, so the checks do not depend on the order in which the uploads were
  // recorded.
  std::map<std::string, fakes::FakeMgmtUpload> byPart;
  for (const auto& u : ups) byPart[u.partName] = u;
  // A part is named after its file, a hyphen and its position in the list, counted from 0.
  EXPECT_EQ(byPart["a.zarn-0"].size, 5000);
  EXPECT_EQ(byPart["b.zarn-1"].size, 70000);
  EXPECT_EQ(byPart["b.zarn-1"].sha256, Shell("openssl dgst -sha256 -r " + b).substr(0, 64));
  // The size is the sum of both files, 5000 + 70000, without the multipart framing. The comma
  // between the names is encoded as %2C.
  EXPECT_EQ(e.fake->Log().back().target, "/api/v3/upload_packages?filesize=75000&filenames=a.zarn%2Cb.zarn");
}

TEST(serverPackages, MergeFailureOnServerErrorIsFalse) {
  Env e;
  std::string path = e.File("stripped.zarn", 100);
  std::string message;
  ASSERT_TRUE(e.s->MergeStrippedPackage("uuid-1", path, message)) << message;
  ASSERT_EQ(e.fake->Merges().size(), 1u);
  EXPECT_EQ(e.fake->Merges()[0].oldPackageUuid, "uuid-1");
  EXPECT_EQ(e.fake->Merges()[0].archive.size(), 100u);
  EXPECT_EQ(e.fake->Log().back().Header("Content-Type"), "application/zip");
  // With a JSON answer the message takes the msg text and leaves out the status, unlike the plain
  // text case in UploadPackageMessages.
  fakes::FakeAnswer fail = fakes::Answer(500, R"({"success":false,"msg":"merge failed"})");
  fail.contentType = "application/json";
  e.fake->Script("/api/v3/merge_stripped_package", fail);
  EXPECT_FALSE(e.s->MergeStrippedPackage("uuid-1", path, message));
  EXPECT_EQ(message, "Upload error for stripped.zarn : merge failed");
}

TEST(serverPackages, Deletions) {
  Env e;
  std::string message;
  ASSERT_TRUE(e.s->DeletePackages(Json::array({"a_1.0_all.zarn"}), message)) << message;
  EXPECT_EQ(message, "Packages deleted");
  ASSERT_TRUE(e.s->DeletePackagesByUUID({"u1", "u2"}, message)) << message;
  auto d = e.fake->Deletions();
  ASSERT_EQ(d.size(), 2u);
  // File names are sent as a bare JSON array, so the first deletion is indexed directly. Deletion
  // by UUID sends an object instead, with filenames present but empty.
  EXPECT_EQ(d[0][0], "a_1.0_all.zarn");
  EXPECT_EQ(d[1]["package_uuids"].size(), 2u);
  EXPECT_TRUE(d[1]["filenames"].is_array() && d[1]["filenames"].empty());
  e.fake->Script("/api/v3/packages_delete", fakes::Answer(403, R"({"success":false,"msg":"denied"})"));
  EXPECT_FALSE(e.s->DeletePackages(Json::array({"x"}), message));
  // Only the start of the message is compared; rfind with position 0 is a prefix test.
  EXPECT_EQ(message.rfind("Error deleting packages: Client Error 403", 0), 0u) << message;
}

TEST(serverPackages, StrippedPackageUuidStaysOnePathSegment) {
  Env e;
  e.fake->SetHostPackage("h-1", "PK-host");
  e.fake->SetStrippedPackage("p/1", "PK-stripped");
  // The last argument chooses between the package of a host and a stripped package, which have
  // different request paths.
  EXPECT_EQ(e.s->GetStrippedPackage("h-1", "", true), "PK-host");
  EXPECT_EQ(e.s->GetStrippedPackage("p/1", "", false), "PK-stripped");
  EXPECT_EQ(e.fake->Log().back().target, "/api/v3/get_stripped_package?package_uuid=p%2F1");
  e.fake->ClearLog();
  EXPECT_THROW(e.s->GetStrippedPackage("../../api/v3/packages_delete", "", true), EHTTPException);
  auto log = e.fake->Log();
  ASSERT_EQ(log.size(), 1u);
  // The slashes are encoded, so the dots cannot climb to another path and the request stays a
  // download that finds nothing.
  EXPECT_EQ(log[0].target, "/zarn-host/..%2F..%2Fapi%2Fv3%2Fpackages_delete.zarn");
  EXPECT_TRUE(e.fake->Deletions().empty());
}

}  // namespace
}  // namespace zarn
