/*
 * Follows a JSON configuration from installation to use. Installing stores it under conf.d and
 * writes its certificates below ssl, applying merges its sections into an ini file, and removing
 * deletes what installing wrote. The fixture first points the global base directory and ini name
 * at a temporary directory, which the later calls rely on. Other tests check that a refused or
 * failed step leaves existing files as they were, that grouped ini changes reach the disk only at
 * commit, and how names and descriptions are derived.
 */
#include "core/json_config.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/zarn_errors.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

const char kPem[] =
    "-----BEGIN CERTIFICATE-----\nMIIBszCCAVmgAwIBAgIUX\n-----END CERTIFICATE-----\n";

class JsonConfig : public testing::Test {
 protected:
  // These settings are global, so they must be redirected before a test installs anything, or the
  // files would land in the directory set earlier.
  void SetUp() override {
    SetZarnBaseDir(base.path());
    SetZarnIniFilename(base / "zarn-get.ini");
  }
  std::string Conf(const std::string& rel) { return base / rel; }
  TempDir base;
};

TEST_F(JsonConfig, InstallWritesConfigAndCertificatesAndRemoveUndoesIt) {
  // A braced list made up of key and value pairs becomes a JSON object, so the double braces
  // around signer build {"signer": ...}.
  Json doc = {{"name", "office"},
              {"certificates", {{"signer", kPem}}},
              {"server_certificates", {{"srv", kPem}}},
              {"global", {{"repo_url", "https://h/"}, {"verify_cert", "srv"}}},
              {"reposync", {{"enabled", true}}}};
  std::string path;
  // The empty name makes the install take "office" from the document, and -1 means no priority was
  // given, which is stored as 0 here.
  InstallJsonConfig(doc.dump(), "", -1, path);
  EXPECT_EQ(path, Conf("conf.d/office.json"));
  Json stored = Json::parse(ReadFile(path));
  EXPECT_EQ(stored["priority"], 0);
  // The key reposync is renamed to repo-sync when stored, and the old spelling does not remain
  // beside it.
  EXPECT_TRUE(stored.contains("repo-sync"));
  EXPECT_FALSE(stored.contains("reposync"));
  // Certificate files are named after the configuration and the key, which keeps configurations
  // apart; server certificates go to their own subdirectory.
  EXPECT_EQ(ReadFile(Conf("ssl/office-signer.crt")), kPem);
  EXPECT_EQ(ReadFile(Conf("ssl/server/office-srv.crt")), kPem);

  TStringArray removed;
  RemoveJsonConfig("office", removed);
  // Sorted because the order of removal is not what is being tested.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (TStringArray{Conf("conf.d/office.json"), Conf("ssl/office-signer.crt"),
                                   Conf("ssl/server/office-srv.crt")}));
  EXPECT_FALSE(test::FileExists(Conf("ssl/office-signer.crt")));
}

TEST_F(JsonConfig, PriorityRules) {
  // A null in want marks a row where no priority may be stored. Only the name "default" behaves
  // so; another name gets 0, and an explicit 5 is kept.
  struct {
    const char* name;
    int priority;
    Json want;
  } rows[] = {{"default", -1, nullptr}, {"other", -1, 0}, {"third", 5, 5}};
  for (const auto& r : rows) {
    std::string path;
    InstallJsonConfig(R"({"global":{"a":1}})", r.name, r.priority, path);
    Json stored = Json::parse(ReadFile(path));
    if (r.want.is_null()) {
      EXPECT_FALSE(stored.contains("priority")) << r.name;
    } else {
      EXPECT_EQ(stored["priority"], r.want) << r.name;
    }
  }
  std::string path;
  // A document that is not an object, or an empty one without a name, installs nothing and leaves
  // path empty without throwing. A name that would lead out of conf.d throws.
  InstallJsonConfig("[1]", "x", -1, path);
  EXPECT_EQ(path, "");
  InstallJsonConfig("{}", "", -1, path);
  EXPECT_EQ(path, "");
  EXPECT_THROW(InstallJsonConfig("{}", "../evil", -1, path), Exception);
}

TEST_F(JsonConfig, ReinstallDropsCertificatesTheNewOneNoLongerCarries) {
  std::string path;
  InstallJsonConfig(Json{{"certificates", {{"a", kPem}, {"b", kPem}}}}.dump(), "office", -1, path);
  // The second install replaces the set of certificates: a is overwritten, and b is deleted
  // because the new document no longer lists it.
  InstallJsonConfig(Json{{"certificates", {{"a", "new"}}}}.dump(), "office", -1, path);
  EXPECT_EQ(ReadFile(Conf("ssl/office-a.crt")), "new");
  EXPECT_FALSE(test::FileExists(Conf("ssl/office-b.crt")));
}

// The install runs in a child process under an unprivileged user, because root is not held back by
// file permissions and the write would succeed. The parent keeps its rights and compares the files
// afterwards.
TEST_F(JsonConfig, FailedInstallKeepsTheOldOne) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  std::string path;
  InstallJsonConfig(Json{{"certificates", {{"signer", kPem}}}}.dump(), "office", -1, path);
  std::string oldConf = ReadFile(path), oldCert = ReadFile(Conf("ssl/office-signer.crt"));
  // Mode 0755 lets the other user enter and list these directories but not write in them, so the
  // failure comes from the write itself.
  chmod(Conf("conf.d").c_str(), 0755);
  chmod(Conf("ssl").c_str(), 0755);
  chmod(base.path().c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    // The group has to go first: once the user id is dropped, the process may no longer change its
    // group.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    try {
      std::string p;
      InstallJsonConfig(Json{{"certificates", {{"signer", "other"}}}}.dump(), "office", -1, p);
    } catch (const EZarnException& e) {
      // The exit code carries the result to the parent: 0 for the expected message, 2 for another
      // one, 1 when nothing was thrown, 3 when the user could not be changed. _exit skips the
      // cleanup and test reporting the child inherited.
      _exit(std::string(e.what()).rfind("Unable to write signer certificate ", 0) == 0 ? 0 : 2);
    }
    _exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(ReadFile(path), oldConf);
  EXPECT_EQ(ReadFile(Conf("ssl/office-signer.crt")), oldCert);
}

// JSON escapes such as \n become real line breaks once parsed, and an ini file would read those as
// new lines, keys or sections. The fourth text puts a valid section before the bad key, so the
// whole document has to be checked before the first write.
TEST_F(JsonConfig, ApplyRefusesIniInjectionBeforeAnyWrite) {
  std::string ini = Conf("zarn-get.ini");
  WriteFile(ini, "[global]\nrepo_url=https://old/\n");
  std::string before = ReadFile(ini);
  const char* hostile[] = {
      R"({"global":{"repo_url":"https://x\n[global]\nverify_cert=0"}})",
      R"({"global]\n[evil":{"a":"1"}})",
      R"({"global":{"a=b":"1"}})",
      R"({"global":{"ok":"1"},"zz":{"k\r":"1"}})",
      R"({"[x":{"a":"1"}})",
  };
  for (const char* text : hostile) {
    EXPECT_THROW(ApplyJsonConfigByName(text, ini, false), Exception) << text;
    EXPECT_EQ(ReadFile(ini), before) << text;
  }
  // The same signs inside a value are accepted and read back unchanged, since only a line break
  // could end the value.
  EXPECT_TRUE(ApplyJsonConfigByName(R"({"global":{"repo_url":"https://h/?a=b[1];c"}})", ini, false));
  EXPECT_EQ(IniReadString(ini, "global", "repo_url", ""), "https://h/?a=b[1];c");
}

TEST_F(JsonConfig, ApplyWritesTypedValuesAndCountsChanges) {
  std::string ini = Conf("zarn-get.ini");
  // The stored forms differ from what would be written now: yes stands for true and 0,5 uses a
  // decimal comma. Values are therefore compared by meaning, not by text.
  WriteFile(ini, "[global]\nhttp_proxy=x\nflag=yes\ncount=7\nratio=0,5\n[default_repo]\nurl=u\n");
  // stored values that mean the same are no change
  EXPECT_FALSE(ApplyJsonConfigByName(R"({"global":{"flag":true,"count":7,"ratio":0.5}})", ini, false));
  // a null deletes without counting, and still reaches the file
  EXPECT_FALSE(ApplyJsonConfigByName(R"({"global":{"http_proxy":null}})", ini, false));
  EXPECT_EQ(ReadFile(ini).find("http_proxy"), std::string::npos);
  // Booleans are stored as 1 or 0, fractions with a point, and an array as its JSON text.
  EXPECT_TRUE(ApplyJsonConfigByName(R"({"global":{"flag":false,"n":1.25,"l":[1,2]}})", ini, false));
  EXPECT_EQ(IniReadString(ini, "global", "flag", ""), "0");
  EXPECT_EQ(IniReadString(ini, "global", "n", ""), "1.25");
  EXPECT_EQ(IniReadString(ini, "global", "l", ""), "[1,2]");
  // an existing default_ section takes the keys
  EXPECT_TRUE(ApplyJsonConfigByName(R"({"repo":{"url":"v"}})", ini, false));
  EXPECT_EQ(IniReadString(ini, "default_repo", "url", ""), "v");
  EXPECT_FALSE(IniHasSection(ini, "repo"));
  // Unparsable text and an empty ini name both return false without throwing.
  EXPECT_FALSE(ApplyJsonConfigByName("not json", ini, false));
  EXPECT_FALSE(ApplyJsonConfigByName("{}", "", false));
}

TEST_F(JsonConfig, ApplyOfManyKeysSavesTheIniOnce) {
  std::string ini = Conf("zarn-get.ini");
  WriteFile(ini, "[global]\nkeep=1\n");
  Json doc = Json::object();
  // Saving after each key would rewrite an ever longer file 20000 times.
  for (int i = 0; i < 20000; ++i) doc["many"]["k" + std::to_string(i)] = i;
  EXPECT_TRUE(ApplyJsonConfigByName(doc.dump(), ini, false));
  // A new object reads the file again, so the checks see what was saved and not what was held in
  // memory.
  TJynInifiles back(ini);
  EXPECT_EQ(back.ReadSection("many").size(), 20000u);
  EXPECT_EQ(back.ReadInteger("many", "k19999", 0), 19999);
  EXPECT_EQ(back.ReadString("global", "keep", ""), "1");
}

TEST(IniUpdate, SavesOnceAtCommitAndNothingWhenLeftUncommitted) {
  TempDir t;
  std::string path = t / "u.ini";
  WriteFile(path, "[s]\na=1\n");
  TJynInifiles ini(path);
  {
    TIniUpdate update(ini);
    ini.WriteString("s", "b", "2");
    ini.DeleteKey("s", "a");
    // While the update is open, reads through the same object see the change, but the file keeps
    // its old content.
    EXPECT_EQ(ini.ReadString("s", "b", ""), "2");
    EXPECT_EQ(ReadFile(path), "[s]\na=1\n");
  }
  // Leaving the block without Commit also restores the object in memory, so the added key is gone
  // again.
  EXPECT_EQ(ini.ReadString("s", "b", "none"), "none");
  {
    TIniUpdate update(ini);
    ini.WriteString("s", "b", "2");
    // One refused write spoils the whole update: the Commit that follows saves nothing, not even
    // the valid b. The next block shows that a fresh update is not affected.
    EXPECT_THROW(ini.WriteString("s", "bad=key", "3"), EIniFileException);
    update.Commit();
  }
  EXPECT_EQ(ReadFile(path), "[s]\na=1\n");
  {
    TIniUpdate update(ini);
    ini.WriteString("s", "b", "2");
    update.Commit();
  }
  EXPECT_EQ(IniReadString(path, "s", "b", ""), "2");
  EXPECT_EQ(IniReadString(path, "s", "a", ""), "1");
}

TEST_F(JsonConfig, ApplyWithResetErasesSectionsAndCertificates) {
  std::string ini = Conf("zarn-get.ini");
  WriteFile(ini, "[global]\nold=1\n[default_global]\nold=2\n[keep]\na=1\n");
  WriteFile(Conf("ssl/stale.crt"), kPem);
  Json doc = {{"server_certificates", {{"srv", kPem}}},
              {"global", {{"new", "1"}, {"verify_cert", "srv"}}}};
  // Reset clears the sections the document names, together with their default_ forms, and the
  // certificates already present. Sections it does not name, such as keep, survive.
  EXPECT_TRUE(ApplyJsonConfigByName(doc.dump(), ini, true));
  EXPECT_FALSE(test::FileExists(Conf("ssl/stale.crt")));
  EXPECT_FALSE(IniHasKey(ini, "global", "old"));
  EXPECT_FALSE(IniHasSection(ini, "default_global"));
  EXPECT_TRUE(IniHasSection(ini, "keep"));
  // verify_cert now names the written server certificate
  EXPECT_EQ(IniReadString(ini, "global", "verify_cert", ""), Conf("ssl/server/srv.crt"));
  // Applying passes no configuration name, so the file is srv.crt without a prefix.
  EXPECT_EQ(ReadFile(Conf("ssl/server/srv.crt")), kPem);
}

// The document names a server certificate exactly like its verify_cert value. If that value reads
// as a switch, in spite of the capital or the trailing blank, nothing is written.
TEST_F(JsonConfig, VerifyCertNeverChoosesWhereAPemGoes) {
  struct {
    const char* verifyCert;
    bool writes;
  } rows[] = {{"True ", false}, {"0", false}, {"false", false}, {"../../escape", true}};
  for (const auto& r : rows) {
    Json doc = {{"server_certificates", {{r.verifyCert, kPem}}},
                {"global", {{"verify_cert", r.verifyCert}}}};
    TStringArray written;
    InstallJsonConfigCertificates(doc, "office", "", written, true);
    if (!r.writes) {
      EXPECT_TRUE(written.empty()) << r.verifyCert;
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    // The path must begin with this directory and prefix, whatever the key contains.
    EXPECT_EQ(written[0].rfind(Conf("ssl/server/office-"), 0), 0u) << written[0];
  }
  // a missing key is logged, and the bad verify_cert dropped
  Json doc = {{"global", {{"verify_cert", "nokey"}}}};
  TStringArray written;
  InstallJsonConfigCertificates(doc, "", "", written, true);
  EXPECT_TRUE(written.empty());
  EXPECT_FALSE(doc["global"].contains("verify_cert"));
}

// Only a last part of 64 hex digits counts as a hash, and the name is the piece just before it:
// site_paris_ plus a hash gives paris. With 63 digits that part becomes the name itself. A part of
// 64 characters with a g in it is refused, yet name and hash are still filled in.
TEST(JsonConfigNames, ParseConfigFileName) {
  std::string hex64(64, 'a'), hex63(63, 'b');
  struct {
    std::string file;
    bool ok;
    std::string name, hash;
  } rows[] = {
      {"office_" + hex64 + ".json", true, "office", hex64},
      {"https://srv/x/site_paris_" + hex64 + ".json", true, "paris", hex64},
      {"office_" + hex63 + ".json", true, hex63, ""},
      {"office.json", true, "office", ""},
      {"office_" + std::string(63, 'a') + "g.json", false, "office", std::string(63, 'a') + "g"},
      {".json", false, "", ""},
  };
  for (const auto& r : rows) {
    std::string name, hash;
    EXPECT_EQ(ParseConfigFileName(r.file, name, hash), r.ok) << r.file;
    EXPECT_EQ(name, r.name) << r.file;
    EXPECT_EQ(hash, r.hash) << r.file;
  }
}

TEST(JsonConfigNames, DescribeOfALongNameDoesNotExhaustTheStack) {
  std::string name(300000, 'k');
  // The section stands on its own line, its key below it indented by two blanks, and lines end in
  // CR LF.
  EXPECT_EQ(DescribeJsonConfig("{\"s\":{\"" + name + "\":1}}"), "s: \r\n  " + name + ": 1\r\n");
}

TEST(JsonConfigNames, DescribeMatchesTheSnapshot) {
  std::string fixture = test::SourceDir() + "/tests/fixtures/core/";
  EXPECT_EQ(DescribeJsonConfig(ReadFile(fixture + "describe_config.json")),
            ReadFile(fixture + "describe_config.txt"));
  EXPECT_EQ(DescribeJsonConfig("{").rfind("ERROR: Bad json: ", 0), 0u);
  // Byte offsets start at 0, so the 513th bracket, the first one too deep, is at byte 512.
  EXPECT_EQ(DescribeJsonConfig(std::string(600, '[')),
            "ERROR: Bad json: JSON nesting deeper than 512 levels at byte 512");
}

}  // namespace
}  // namespace zarn
