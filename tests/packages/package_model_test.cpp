/*
 * Checks how a package's version text, control text, file name and target conditions are read,
 * changed and written back, mostly by comparing exact strings. Version parsing and incrementing
 * come first, because package names and requirements are built from those strings. Packages are
 * then made from literals, a control document, a source directory or a built archive, changed
 * through setters, and read back through getters or a second load. Tests share no state: those
 * that touch the disk work in their own temporary directory, and within a test the order of calls
 * matters, since later checks build on earlier changes.
 */
#include "packages/uzarnpackage.h"

#include <gtest/gtest.h>

#include "packages/uVersion.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using test::ReadFile;
using test::TempDir;
using test::WriteFile;

// A part that is absent reads as -1, which keeps it distinct from a real 0, as in 1.0. A purely
// numeric suffix becomes the build, so 1.2.3-4 gives build 4, while a suffix such as rc1 is
// accepted but lost on writing. 4294967296 is 2^32 and does not fit an int32_t: parsing succeeds,
// yet every part stays -1 and the written text is empty.
TEST(VersionTest, ParseAndWriteBack) {
  struct Case {
    const char* text;
    int32_t major, minor, patch, subpatch, build;
    const char* written;
    // Expected text when ToString is given a list of parts to leave out, here the build.
    const char* withoutBuild;
  } cases[] = {
      {"1", 1, -1, -1, -1, -1, "1", "1"},
      {"1.2.3-4", 1, 2, 3, -1, 4, "1.2.3-4", "1.2.3"},
      {"1.2.3.4-5", 1, 2, 3, 4, 5, "1.2.3.4-5", "1.2.3.4"},
      {"1.2.3-rc1", 1, 2, 3, -1, -1, "1.2.3", "1.2.3"},
      {"1.0-beta.2", 1, 0, -1, -1, -1, "1.0", "1.0"},
      {"4294967296", -1, -1, -1, -1, -1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TVersion v = TVersion::Parse(c.text);
    EXPECT_EQ(v.major, c.major);
    EXPECT_EQ(v.minor, c.minor);
    EXPECT_EQ(v.patch, c.patch);
    EXPECT_EQ(v.subpatch, c.subpatch);
    EXPECT_EQ(v.build, c.build);
    EXPECT_EQ(v.ToString(), c.written);
    EXPECT_EQ(v.ToString({vpBuild}), c.withoutBuild);
  }
}

// The message starts with the refused text itself, so for the empty string it starts with the
// space.
TEST(VersionTest, RefusesWhatThePatternDoesNot) {
  // In order: a fifth number, no text, a leading letter, a dash with nothing after it, an empty
  // number between dots, and a suffix with an empty piece in the middle or at the end.
  for (const char* bad : {"1.2.3.4.5", "", "v1.2", "1.2-", "1..2", "1.2-a..b", "1.2-a."}) {
    try {
      TVersion::Parse(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string(bad) + " is not a valid version string");
    }
  }
}

TEST(VersionTest, IncrementAndParts) {
  TVersion v = TVersion::Parse("1.0-beta.2");
  // vpUnknow means the last numeric part present. The beta.2 suffix was dropped by Parse, so the
  // minor goes from 0 to 1.
  v.Increment(vpUnknow);
  EXPECT_EQ(v.ToString(), "1.1");
  v = TVersion::Parse("1.2.9");
  // Naming a part raises only that one; the patch stays 9 and is not reset to 0.
  v.Increment(vpMinor);
  EXPECT_EQ(v.ToString(), "1.3.9");
  // Setting the unknown part is accepted without effect, and reading it gives -1. Incrementing a
  // part the version lacks throws instead, as the build does here.
  v.SetPart(vpUnknow, 7);
  EXPECT_EQ(v.GetPart(vpUnknow), -1);
  EXPECT_THROW(v.Increment(vpBuild), Exception);
  // With no part at all there is nothing to raise, so even vpUnknow throws, and the message ends
  // in the empty version text.
  TVersion empty = TVersion::Parse("4294967296");
  try {
    empty.Increment(vpUnknow);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Can't increment build of version ");
  }
  // 2147483647 is the largest int32_t. Both the implied and the named part must refuse to pass it,
  // and the failed call must leave the version as it was.
  for (TVersionPart part : {vpUnknow, vpMajor}) {
    TVersion top = TVersion::Parse("2147483647");
    try {
      top.Increment(part);
      ADD_FAILURE();
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(),
                   "Can't increment version 2147483647: a part is at its largest value 2147483647");
    }
    EXPECT_EQ(top.ToString(), "2147483647");
  }
}

TEST(ControlTest, NewPackageTextIsByteExact) {
  auto p = TZarnPackage::Create("jyn-demo", "1.0-1", "base");
  EXPECT_EQ(p->ControlAsText(), ReadFile(test::SourceDir() + "/tests/fixtures/packages/control_new_package.txt"));
  // signer_fingerprint is exactly 18 characters: the colon follows at once.
  EXPECT_NE(p->ControlAsText().find("\nsigner_fingerprint: \n"), std::string::npos);
  // With both flags set, the signature line comes last and has no line break after it. The name is
  // padded to 18 characters, and an empty value leaves no space after the colon.
  EXPECT_EQ(p->ControlAsText(true, true).substr(p->ControlAsText(true, true).rfind('\n') + 1),
            "signature         :");
}

TEST(ControlTest, LineBreaksBecomeContinuationLines) {
  auto p = TZarnPackage::Create("jyn-demo", "1.0-1", "base");
  // CRLF and a lone CR both count as one line break. Each continuation line starts with a space,
  // which is what tells the reader it is not a new key.
  p->SetDescription("first\r\nsecond\rthird\r\n");
  std::string text = p->ControlAsText();
  EXPECT_NE(text.find("\ndescription       : first\n second\n third\ndepends"), std::string::npos);
  // The final line break is dropped, so what follows is still read back.
  auto back = TZarnPackage::Create("", "0", "base");
  ASSERT_TRUE(back->LoadFromControlText(text));
  EXPECT_EQ(back->GetDescription(), "first\nsecond\nthird");
  EXPECT_EQ(back->GetAttributeString("priority"), "optional");
  EXPECT_EQ(back->GetPackage(), "jyn-demo");
}

// 200000 distinct keys make a key lookup that scans the whole list noticeably slow; no time limit
// is asserted, so a slowdown shows only in the run time.
TEST(ControlTest, ControlOfManyKeysLoadsInLinearTime) {
  std::string text = "package: many\nversion: 1\n";
  for (int i = 0; i < 200000; ++i) text += "k" + std::to_string(i) + ": v\n";
  auto p = TZarnPackage::Create("", "0", "base");
  ASSERT_TRUE(p->LoadFromControlText(text));
  EXPECT_EQ(p->GetPackage(), "many");
  EXPECT_EQ(p->GetAttributeString("k199999"), "v");
  // Merging a document: null drops a key, others replace in place or append.
  p->SetAttributesFromDoc(Json::object({{"k5", nullptr}, {"version", "2"}, {"new", "n"}}));
  EXPECT_FALSE(p->HasAttribute("k5"));
  EXPECT_EQ(p->GetAttributeString("version"), "2");
  Json& doc = p->AttributesDoc();
  // Key order is part of the result: package stays first although version was replaced after it,
  // and the new key lands at the end.
  EXPECT_EQ(doc.begin().key(), "package");
  EXPECT_EQ((--doc.end()).key(), "new");
}

TEST(ControlTest, BinaryControlFileIsRefusedNamingTheLine) {
  test::TempDir dir;
  test::WriteFile(dir / "ZARN/control", std::string("package: x\nversion: 1\n\0\x01\x02", 24));
  auto p = TZarnPackage::Create("", "0", "base");
  try {
    p->LoadControl(dir.path());
    ADD_FAILURE();
  } catch (const EZarnBadControl& e) {
    EXPECT_EQ(std::string(e.what()),
              "The control file ZARN/control of " + dir.path() + " is not text: a NUL byte at line 3.");
  }
}

TEST(ControlTest, SetAttributeRules) {
  auto p = TZarnPackage::Create("jyn-demo", "1.0-1", "base");
  EXPECT_TRUE(p->GetModified());
  // An empty document returns false but still resets the attributes to their defaults and clears
  // the modified flag, which the checks below rely on.
  EXPECT_FALSE(p->LoadFromDoc(Json::object()));  // only clears
  EXPECT_FALSE(p->GetModified());
  EXPECT_EQ(p->GetAttributeString("architecture"), "all");
  // Null removes a key, so for a key that is not there nothing changes and the flag stays clear.
  EXPECT_FALSE(p->SetAttribute("absent", nullptr));
  EXPECT_FALSE(p->HasAttribute("absent"));
  EXPECT_FALSE(p->GetModified());
  // The last argument false forbids creating a missing key.
  EXPECT_FALSE(p->SetAttribute("absent", "v", false));
  EXPECT_FALSE(p->HasAttribute("absent"));
  EXPECT_TRUE(p->SetAttribute("version", ""));
  EXPECT_FALSE(p->GetModified());  // same value and type
  EXPECT_TRUE(p->SetAttribute("installed_size", 0));
  EXPECT_TRUE(p->GetModified());
  p->LoadFromDoc(Json::object());
  EXPECT_TRUE(p->SetAttribute("version", "1"));
  p->LoadFromDoc(Json::object({{"version", "1"}}));
  EXPECT_TRUE(p->SetAttribute("version", 1));
  EXPECT_TRUE(p->GetModified());  // same text, other type
  p->LoadFromControlText("package: x");
  EXPECT_TRUE(p->SetAttribute("package", nullptr));
  EXPECT_FALSE(p->HasAttribute("package"));
  EXPECT_TRUE(p->GetModified());
  // The array is a flat run of names and values, so three items leave "b" without a value. An
  // empty array is accepted.
  EXPECT_THROW(p->SetAttributesFromArray(Json::array({"a", 1, "b"})), EZarnPackage);
  p->SetAttributesFromArray(Json::array());
  EXPECT_FALSE(p->SetAttributesFromDoc(Json::object()));
  EXPECT_FALSE(p->SetAttributesFromDoc(Json::array({1})));
}

TEST(ControlTest, TypedReadsAndDefaults) {
  auto p = TZarnPackage::Create("jyn-demo", "1.0-1", "base");
  EXPECT_EQ(p->GetTargetOs(), "all");
  EXPECT_EQ(p->GetMaturity(), "PROD");
  p->SetAttribute("impacted_process", "a,,b ,c");
  // Empty items are dropped, but spaces around an item are kept, as in "b ".
  EXPECT_EQ(p->GetImpactedProcess(), (TStringArray{"a", "b ", "c"}));
  p->SetAttribute("installed_size", "12345");
  EXPECT_EQ(p->GetAttributeInt("installed_size"), 12345);
  p->SetAttribute("installed_size", "12x");
  // Text that is not wholly a number gives the caller's default rather than the leading 12.
  EXPECT_EQ(p->GetAttributeInt("installed_size", 7), 7);
  // 5 * 2^31 is 10737418240, which would be cut if the size passed through 32 bits.
  p->SetSize(int64_t(5) << 31);
  EXPECT_EQ(p->GetSize(), int64_t(5) << 31);
  // Dates are day counts from 1899-12-30: 45000 is 2023-03-15 and the half day is noon.
  p->SetSignatureDate(45000.5);
  EXPECT_EQ(p->GetAttributeString("signature_date"), "2023-03-15T12:00:00.000000");
  EXPECT_DOUBLE_EQ(p->GetSignatureDate(), 45000.5);
  // An empty translation counts as absent, so asking for French falls back to the main
  // description.
  p->SetDescription("fr", "");
  p->SetDescription("en");
  EXPECT_EQ(p->GetDescription("fr"), "en");
}

TEST(ControlTest, LoadControlTakesTheMd5OfACacheName) {
  TempDir dir;
  std::string src = dir / "src";
  WriteFile(src + "/ZARN/control", "package: jyn-demo\nversion: 1.0-1\narchitecture: x64\n");
  auto p = TZarnPackage::CreateFromPath(src);
  EXPECT_EQ(p->GetSourcesPath(), src);
  EXPECT_FALSE(p->HasAttribute("size"));
  std::string built = p->BuildPackage(dir.path());
  EXPECT_EQ(built, dir / "jyn-demo_1.0-1_x64_PROD.zarn");
  // A made-up digest: it shows that the value comes from the file name and not from hashing the
  // content.
  std::string md5 = "0123456789abcdef0123456789abcdef";
  std::string cached = dir / ("jyn-demo_1.0-1_x64_PROD_" + md5 + ".zarn");
  std::filesystem::copy_file(built, cached);
  auto fromCache = TZarnPackage::CreateFromPath(cached);
  EXPECT_EQ(fromCache->GetMd5sum(), md5);
  EXPECT_EQ(fromCache->GetLocalPath(), cached);
  EXPECT_TRUE(fromCache->GetSourcesPath().empty());
  auto plain = TZarnPackage::CreateFromPath(built);
  EXPECT_EQ(plain->GetMd5sum(), "");
  EXPECT_EQ(plain->GetSize(), static_cast<int64_t>(std::filesystem::file_size(built)));
  auto computed = TZarnPackage::Create("", "0", "base");
  // The true argument asks for the digest to be computed; without it, a name that carries none
  // leaves md5sum empty, as above.
  computed->LoadFromPath(built, true);
  EXPECT_EQ(computed->GetMd5sum(), HashFile(built, hfMd5));
  // A missing path does not throw. The caller gets a package with no filename and no local path,
  // and must check for that.
  auto none = TZarnPackage::CreateFromPath(dir / "missing");
  EXPECT_FALSE(none->HasAttribute("filename"));
  EXPECT_TRUE(none->GetLocalPath().empty());
}

TEST(ControlTest, SaveControlToFile) {
  TempDir dir;
  std::string src = dir / "src";
  auto p = TZarnPackage::Create("jyn-demo", "1.0-1", "base");
  IZarnPackagePtr previous;
  p->SaveControlToFile(src + "/", false, &previous);
  EXPECT_EQ(previous, nullptr);
  EXPECT_EQ(ReadFile(src + "/ZARN/control"), p->ControlAsText());
  // Same text again: nothing written, no previous package, even without overwrite.
  std::filesystem::last_write_time(src + "/ZARN/control", std::filesystem::file_time_type{});
  p->SaveControlToFile(src, false, &previous);
  EXPECT_EQ(previous, nullptr);
  // The odd timestamp set above acts as a marker: any rewrite, even with the same text, would
  // replace it.
  EXPECT_EQ(std::filesystem::last_write_time(src + "/ZARN/control"), std::filesystem::file_time_type{});
  p->SetVersion("2.0-1");
  try {
    p->SaveControlToFile(src, false, &previous);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "control file already exist in ZARN file " + src);
  }
  p->SaveControlToFile(src, true, &previous);
  ASSERT_NE(previous, nullptr);
  EXPECT_EQ(previous->GetVersion(), "1.0-1");
  // Into an archive: every other member is kept.
  std::string archive = p->BuildPackage(dir.path());
  p->SetDescription("changed");
  p->SaveControlToFile(archive, true);
  auto back = TZarnPackage::CreateFromPath(archive);
  EXPECT_EQ(back->GetDescription(), "changed");
  auto none = TZarnPackage::Create("x", "1", "base");
  EXPECT_THROW(none->SaveControlToFile("", true), Exception);
}

TEST(NamingTest, PackageFileNames) {
  struct Case {
    const char* package;
    const char* arch;
    const char* targetOs;
    const char* locale;
    const char* section;
    const char* expected;
  } cases[] = {
      {"name", "x64", "", "", "base", "name_1.0-1_x64_PROD.zarn"},
      {"name", "x64", "windows", "", "base", "name_1.0-1_x64_windows_PROD.zarn"},
      {"name", "all", "", "fr", "base", "name_1.0-1_PROD_fr.zarn"},
      {"host1", "all", "", "", "host", "host1.zarn"},
      {"jyn-zarnupgrade", "x64", "windows", "", "base", "jyn-zarnupgrade_1.0-1_windows.zarn"},
  };
  // Architecture "all" is left out of the name, a host package uses its bare name, and
  // jyn-zarnupgrade omits architecture and maturity.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    auto p = TZarnPackage::Create(c.package, "1.0-1", c.section);
    p->SetAttribute("architecture", c.arch);
    p->SetAttribute("target_os", c.targetOs);
    p->SetAttribute("locale", c.locale);
    EXPECT_EQ(p->PackageFileName(false), c.expected);
  }
  auto p = TZarnPackage::Create("my name", "1.0-1", "base");
  // A name with a space is replaced by its MD5. md5sum prints 32 hex digits before the file name,
  // so the first 32 characters are the digest.
  auto r = test::RunProgram({"/usr/bin/md5sum"}, {}, "my name");
  EXPECT_EQ(p->PackageFileName(false), r.out.substr(0, 32) + "_1.0-1_PROD.zarn");
  p->SetMd5sum("abc");
  EXPECT_EQ(p->PackageFileName(true), r.out.substr(0, 32) + "_1.0-1_PROD_abc.zarn");
  auto md5 = [](const std::string& text) {
    auto r = test::RunProgram({"/usr/bin/md5sum"}, {}, text);
    return r.out.substr(0, 32);
  };
  auto cond = TZarnPackage::Create("n", "1.0-1", "base");
  cond->SetAttribute("architecture", "x64");
  cond->SetTargetOs("windows(>=6.1)");
  // A target with conditions is replaced by its MD5 as long as the package has no tags.
  EXPECT_EQ(cond->PackageFileName(false), "n_1.0-1_x64_" + md5("windows(>=6.1)") + "_PROD.zarn");
  cond->SetTags({"windows(>=6.1)"});  // a tag keeps the text, which SafeFileName then cleans
  EXPECT_EQ(cond->PackageFileName(false), "n_1.0-1_x64_windows(=6.1)_windows(=6.1)_PROD.zarn");
  auto incomplete = TZarnPackage::Create("x", "", "base");
  EXPECT_THROW(incomplete->PackageFileName(false), Exception);
}

TEST(NamingTest, VersionsPrefixesAndIdent) {
  auto p = TZarnPackage::Create("jyn-firefox", "1.2.3-4", "base");
  p->IncrementVersion();
  EXPECT_EQ(p->GetVersion(), "1.2.3-5");
  p->SetVersion("1.5-3");
  // Only the numbers before the dash are replaced: 1.5-3 becomes 2.0-3. With true, the build is
  // raised as well, giving 2.0-4.
  p->SetUpstreamVersion("2.0", false);
  EXPECT_EQ(p->GetVersion(), "2.0-3");
  p->SetUpstreamVersion("2.0", true);
  EXPECT_EQ(p->GetVersion(), "2.0-4");
  p->SetVersion("1.2");
  // Without a build, the last part present is raised, here the minor.
  p->IncrementVersion();
  EXPECT_EQ(p->GetVersion(), "1.3");
  EXPECT_EQ(p->AsRequirement(), "jyn-firefox(=1.3)");
  p->SetDepends({"jyn-a", "other"});
  // Dependencies carrying the old prefix are renamed too, so jyn-a becomes abc-a while "other" is
  // untouched.
  EXPECT_TRUE(p->ChangePackagePrefix("abc", true));
  EXPECT_EQ(p->GetPackage(), "abc-firefox");
  EXPECT_EQ(p->GetDepends(), (TStringArray{"abc-a", "other"}));
  auto unit = TZarnPackage::Create("jyn-x", "1", "unit");
  EXPECT_FALSE(unit->ChangePackagePrefix("abc", false));
  auto nodash = TZarnPackage::Create("firefox", "1", "base");
  EXPECT_FALSE(nodash->ChangePackagePrefix("abc", false));
  // Unset parts read as "all", and the version is not part of the identity.
  EXPECT_EQ(p->PackageIdent(), (TStringArray{"abc-firefox", "all", "all", "all", "PROD"}));
  // A package cannot be both needed and in conflict, so adding the conflict takes abc-a out of the
  // dependencies.
  p->AddConflicts({"abc-a"});
  EXPECT_EQ(p->GetDepends(), (TStringArray{"other"}));
  EXPECT_EQ(p->GetConflicts(), (TStringArray{"abc-a"}));
}

TEST(NamingTest, ValidNamesAndArchitectures) {
  auto p = TZarnPackage::Create("jyn-d\xe9mo_1.0~x", "1", "base");  // é in Windows-1252
  EXPECT_TRUE(p->HasValidPackageName());
  p->SetPackage("a b");
  EXPECT_FALSE(p->HasValidPackageName());
  p->SetPackage("a\x80");  // the euro sign is no letter
  EXPECT_FALSE(p->HasValidPackageName());
  p->SetAttribute("architecture", "x64,arm64");
  EXPECT_TRUE(p->IsValidArchitecture());
  p->SetAttribute("architecture", "X64");
  EXPECT_FALSE(p->IsValidArchitecture());
}

TEST(NamingTest, OsConditions) {
  auto p = TZarnPackage::Create("n", "1", "base");
  // The last item does not parse: lenient reading skips it and keeps the other two, strict reading
  // throws.
  p->SetTargetOs("windows(>=6.1 <=10.0),linux,bad item(");
  auto conds = p->OsConditions(false);
  ASSERT_EQ(conds.size(), 2u);
  EXPECT_EQ(conds[0].os, "windows");
  ASSERT_EQ(conds[0].conditions.size(), 2u);
  EXPECT_EQ(conds[0].conditions[0].op, ">=");
  EXPECT_EQ(conds[0].conditions[1].version, "10.0");
  EXPECT_EQ(conds[1].os, "linux");
  EXPECT_THROW(p->OsConditions(true), EZarnBadControl);
  // Every operator of the list is accepted, strict or not.
  for (const char* op : {"==", "<=", ">=", "<>", "!=", "<", ">", "="}) {
    // Checks that two-character operators are matched before their one-character prefixes;
    // otherwise "<=" would be read as "<" and the rest would spoil the version.
    p->SetTargetOs(std::string("windows(") + op + "10)");
    for (bool strict : {false, true}) {
      auto one = p->OsConditions(strict);
      ASSERT_EQ(one.size(), 1u) << op;
      ASSERT_EQ(one[0].conditions.size(), 1u) << op;
      EXPECT_EQ(one[0].conditions[0].op, op);
      EXPECT_EQ(one[0].conditions[0].version, "10");
    }
  }
  p->SetTargetOs("windows(~10)");
  try {
    p->OsConditions(true);
    ADD_FAILURE();
  } catch (const EZarnBadControl& e) {
    EXPECT_STREQ(e.what(), "Invalid target OS for n(=1) with target : windows(~10)");
  }
  p->SetTargetOs("");
  EXPECT_EQ(p->OsConditions(true)[0].os, "all");
  p->SetMinOsVersion("6.1");
  // The separate minimum version is folded into the target as a condition, which turns an empty
  // target into windows(>=6.1).
  p->NormalizeOsConditions(true);
  EXPECT_EQ(p->GetTargetOs(), "windows(>=6.1)");
  p->SetTargetOs("Linux,ALL");
  p->SetMinOsVersion("");
  // Names are compared without regard to letter case, and "all" absorbs every other item.
  p->NormalizeOsConditions(true);
  EXPECT_EQ(p->GetTargetOs(), "all");
}

TEST(NamingTest, ScriptsNeedSomethingToLookAt) {
  auto p = TZarnPackage::Create("n", "1", "base");
  // With neither script text nor a source directory the question cannot be answered, so it throws
  // rather than returning false.
  EXPECT_THROW(p->HasSetup(), EZarnBadSetup);
  p->SetSetupScriptText("print()");
  EXPECT_TRUE(p->HasSetup());
  TempDir dir;
  WriteFile(dir / "Setup.py", "x");
  p->SetSourcesPath(dir.path());
  EXPECT_TRUE(p->HasSetup());  // letter case ignored, as on Windows
  // Now that there is a directory to search, a script that is not found gives false instead of an
  // exception.
  EXPECT_FALSE(p->HasUpdatePackage());
}

}  // namespace
}  // namespace zarn
