// The zarnlicences registration table against the golden list: names in order,
// keyword (k) or positional (p), and the signature line of each docstring.
#include <gtest/gtest.h>

#include <sstream>

#include "python/upyzarnlicences.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

TEST(ZarnLicencesTable, MatchesGolden) {
  std::ostringstream got;
  for (const TZarnLicencesFunction& f : ZarnLicencesFunctions())
    got << f.name << ' ' << (f.keywords ? 'k' : 'p') << ' ' << f.doc.substr(0, f.doc.find('\n')) << '\n';
  EXPECT_EQ(got.str(), test::ReadFile(test::SourceDir() + "/tests/fixtures/python/zarnlicences_table.txt"));
}

TEST(ZarnLicencesTable, MonotonicIdsIncreaseAcrossCounterOverflow) {
  TMonotonicIdGenerator g(7);
  int64_t last = g.Next();
  for (int i = 0; i < 0x8000 + 10; ++i) {
    int64_t id = g.Next();
    ASSERT_GT(id, last);
    ASSERT_EQ((id >> 15) & 0xffff, 7);
    last = id;
  }
  EXPECT_GE(g.GetStats().collisions, 0x8000);
}

}  // namespace
}  // namespace zarn
