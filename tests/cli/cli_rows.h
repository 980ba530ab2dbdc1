// Rows that run the built zarn-get as a separate process, with a scrubbed
// environment and a fresh base directory per row, and check its status, stdout
// lines and --json document. "$B" in arguments, files, environment and
// expectations is the base folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/zarn_json.h"
#include "tests/support/test_support.h"

namespace zarn::test {

using Words = std::vector<std::string>;
using Texts = std::map<std::string, std::string>;

struct CliRow {
  std::string name;
  Words args;
  Texts files = {};     // relative to $B -> content
  Texts env = {};       // added to HOME, PATH, LANG, ZARNBASEDIR, ZARN_PLATFORM_ROOT
  int status = 0;
  Words lines = {};     // exact stdout lines; "*" matches any line, "text*" any line so begun
  // First stdout line as a document: key (or JSON pointer "/a/b") -> JSON text;
  // "?" = present, "~re" = the JSON text matches the regular expression.
  Texts json = {};
  Words absentKeys = {};     // keys or JSON pointers
  std::string program = "";  // name of a link to zarn-get under $B to run instead
  Words notInOut = {};       // texts stdout must not hold
  Words outHas = {};         // texts stdout must hold
  std::string errHas = "";   // text stderr must hold
  Words executables = {};    // files of `files` made executable
};

inline std::string Subst(std::string s, const std::string& base) {
  for (size_t at = s.find("$B"); at != std::string::npos; at = s.find("$B", at + base.size()))
    s.replace(at, 2, base);
  return s;
}

inline std::string ZarnGet() { return BinaryDir() + "/zarn-get"; }

// The environment of a row: nothing from the test's own but the sanitizer settings.
inline std::map<std::string, std::string> RowEnv(const Texts& extra, const std::string& b) {
  std::map<std::string, std::string> env = {
      {"HOME", b}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C"}, {"ZARNBASEDIR", b},
      {"ZARN_PLATFORM_ROOT", b + "/p"}};
  for (const auto& [k, v] : extra) env[k] = Subst(v, b);
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  return env;
}

inline ProcessResult RunCliRow(const CliRow& row, const TempDir& base) {
  namespace fs = std::filesystem;
  const std::string& b = base.path();
  for (const auto& [path, content] : row.files) WriteFile(b + "/" + path, Subst(content, b));
  for (const auto& path : row.executables)
    fs::permissions(b + "/" + path, fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
  std::string program = ZarnGet();
  if (!row.program.empty()) {
    program = b + "/" + row.program;
    fs::create_symlink(ZarnGet(), program);
  }
  Words argv = {program};
  for (const auto& a : row.args) argv.push_back(Subst(a, b));
  return RunProgram(argv, RowEnv(row.env, b));
}

// The member named by a key or a JSON pointer; nullptr when absent.
inline const Json* DocMember(const Json& doc, const std::string& key) {
  if (key.empty() || key[0] != '/') return doc.contains(key) ? &doc[key] : nullptr;
  Json::json_pointer ptr(key);
  return doc.contains(ptr) ? &doc[ptr] : nullptr;
}

// Checks a finished run against the row; `b` is its base folder.
inline void CheckCliResult(const CliRow& row, const ProcessResult& r, const std::string& b) {
  EXPECT_EQ(r.status, row.status) << "stdout:\n" << r.out << "\nstderr:\n" << r.err;
  Words lines = Lines(r.out);
  if (!row.lines.empty()) {
    EXPECT_EQ(lines.size(), row.lines.size()) << r.out;
    for (size_t i = 0; i < std::min(lines.size(), row.lines.size()); ++i) {
      std::string want = Subst(row.lines[i], b);
      if (!want.empty() && want.back() == '*') {
        want.pop_back();
        EXPECT_EQ(lines[i].rfind(want, 0), 0u) << "line " << i << ": " << lines[i];
      } else {
        EXPECT_EQ(lines[i], want) << "line " << i;
      }
    }
  }
  for (const auto& t : row.notInOut) EXPECT_EQ(r.out.find(Subst(t, b)), std::string::npos) << t;
  for (const auto& t : row.outHas) EXPECT_NE(r.out.find(Subst(t, b)), std::string::npos) << t << " in\n" << r.out;
  if (!row.errHas.empty()) {
    EXPECT_NE(r.err.find(Subst(row.errHas, b)), std::string::npos) << r.err;
  }
  if (row.json.empty() && row.absentKeys.empty()) return;
  ASSERT_FALSE(lines.empty());
  Json doc = Json::parse(lines[0], nullptr, false);
  ASSERT_TRUE(doc.is_object()) << lines[0];
  for (const auto& [key, want] : row.json) {
    const Json* member = DocMember(doc, key);
    ASSERT_TRUE(member) << key << " in " << lines[0];
    if (want == "?") continue;
    if (!want.empty() && want[0] == '~') {
      EXPECT_TRUE(std::regex_match(member->dump(), std::regex(want.substr(1))))
          << key << ": " << member->dump();
    } else {
      EXPECT_EQ(member->dump(), Subst(want, b)) << key;
    }
  }
  for (const auto& key : row.absentKeys) EXPECT_FALSE(DocMember(doc, key)) << key;
}

inline void CheckCliRow(const CliRow& row) {
  SCOPED_TRACE(row.name);
  TempDir base;
  ProcessResult r = RunCliRow(row, base);
  CheckCliResult(row, r, base.path());
}

}  // namespace zarn::test
