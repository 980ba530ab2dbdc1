// Distinguished-name splitting and the escaping of values for filters and DNs.
#include "pyldap/dn_parse.h"

#include <gtest/gtest.h>

namespace zarn::ldap {
namespace {

TEST(DnParse, Table) {
  // A malformed name gives no pairs at all, not the ones before the fault: "CN=x,OU" is empty. One
  // trailing comma is accepted, an empty part in the middle is not.
  struct Row {
    std::string dn;
    TDnPairs want;
  } rows[] = {
      {"CN=Staff,OU=Sites,DC=corp", {{"CN", "Staff"}, {"OU", "Sites"}, {"DC", "corp"}}},
      {R"(CN=Smith\2C John \28IT\29,DC=corp)", {{"CN", "Smith, John (IT)"}, {"DC", "corp"}}},
      {R"(CN=a\,b\=c,DC=x)", {{"CN", "a,b=c"}, {"DC", "x"}}},
      {"CN=a\\\r\n b", {{"CN", "a b"}}},
      {"CN = spaced ", {{"CN ", " spaced "}}},
      {"CN=a+SN=b", {{"CN", "a+SN=b"}}},
      {R"(CN=\ff)", {{"CN", "\xff"}}},
      {"CN=a,", {{"CN", "a"}}},
      {"", {}},
      {"CN=x,OU", {}},
      {"CN=", {}},
      {"CN=a\\", {}},
      {"=a", {{"", "a"}}},
      {"CN=a,,DC=b", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(ParseDn(r.dn), r.want) << r.dn;
}

TEST(DnParse, LongTextInLinearTime) {
  // There is no timer: a parser that rescanned the text for each part would show as a very slow
  // test.
  std::string dn;
  for (int i = 0; i < 100000; ++i) dn += "CN=a,";
  EXPECT_EQ(ParseDn(dn).size(), 100000u);
}

TEST(DnParse, Escaping) {
  // The length 8 takes in the final zero byte, which a plain literal would lose.
  EXPECT_EQ(EscapeFilterValue(std::string("a*(b)\\c\0", 8)), "a\\2a\\28b\\29\\5cc\\00");
  EXPECT_EQ(EscapeFilterValueKeepWildcard("a*(b)"), "a*\\28b\\29");
  EXPECT_EQ(EscapeDnValue(" a,b+c=\"d\"<>;#"), "\\ a\\,b\\+c\\=\\\"d\\\"\\<\\>\\;#");
  // The # is escaped only in first place; the row above leaves it alone at the end.
  EXPECT_EQ(EscapeDnValue("#x "), "\\#x\\ ");
}

}  // namespace
}  // namespace zarn::ldap
