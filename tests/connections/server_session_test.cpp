/*
 * Checks the in-memory session that holds passwords, cookies and the user name. Passwords go in
 * under a key, are kept sealed, and come back in clear only through GetPassword. The JSON form and
 * Clear are tested from the other side: neither may leave a password to be read.
 */
#include <gtest/gtest.h>

#include "connections/server_session.h"

namespace zarn {
namespace {

// Setting a key again replaces its value, but keys differ by case, so three calls leave two
// entries. A failed lookup empties the output string, and removing an absent key does nothing.
TEST(serverSession, StoreReplacesByCaseSensitiveKey) {
  TZarnServerSession s;
  std::string v = "x";
  EXPECT_FALSE(s.GetPassword("", v));
  EXPECT_EQ(v, "");
  s.SetPassword("alice@host", "one");
  s.SetPassword("alice@host", "two");
  s.SetPassword("Alice@host", "three");
  EXPECT_EQ(s.PasswordsCount(), 2);
  ASSERT_TRUE(s.GetPassword("alice@host", v));
  EXPECT_EQ(v, "two");
  ASSERT_TRUE(s.GetPassword("Alice@host", v));
  EXPECT_EQ(v, "three");
  EXPECT_FALSE(s.GetPassword("bob@host", v));
  s.RemovePassword("alice@host");
  s.RemovePassword("absent");
  EXPECT_FALSE(s.HasPassword("alice@host"));
  EXPECT_EQ(s.PasswordsCount(), 1);
}

TEST(serverSession, ValuesAreSealedNotKeptInClear) {
  TZarnServerSession s;
  s.SetPassword("k", "test-password-secret");
  std::string sealed = s.SealedValue("k");
  EXPECT_EQ(sealed.find("test-password"), std::string::npos);
  EXPECT_GT(sealed.size(), std::string("test-password-secret").size());
  // Two seals of one value differ: a fresh nonce each time.
  s.SetPassword("k2", "test-password-secret");
  EXPECT_NE(s.SealedValue("k2"), sealed);
  std::string empty;
  // An empty password is a stored value: the lookup returns true, unlike that of a missing key.
  s.SetPassword("e", "");
  EXPECT_TRUE(s.GetPassword("e", empty));
  EXPECT_EQ(empty, "");
}

TEST(serverSession, ClearWipesSecretsCookiesAndUserButKeepsTheManager) {
  TZarnServerSession s;
  s.SetSessionUser("alice");
  s.SetPassword("a", "1");
  s.CookieManager().SetCookiesFromHeaders("https://srv/", "Set-Cookie: session=abc; Path=/");
  // Clear must empty the cookie manager in place, because code holding a reference to it would
  // dangle if the object were replaced.
  TZarnCookieManager* manager = &s.CookieManager();
  s.Clear();
  EXPECT_EQ(&s.CookieManager(), manager);
  EXPECT_TRUE(s.CookieManager().Cookies().empty());
  EXPECT_FALSE(s.HasPassword("a"));
  EXPECT_EQ(s.PasswordsCount(), 0);
  EXPECT_EQ(s.GetSessionUser(), "");
}

TEST(serverSession, AsJsonShowsNoSecret) {
  TZarnServerSession s;
  Json fresh = s.AsJson();
  EXPECT_EQ(fresh["SessionUser"], "");
  EXPECT_EQ(fresh["PasswordsCount"], 0);
  EXPECT_TRUE(fresh["CookieManager"].empty());
  s.SetSessionUser("bob");
  s.SetPassword("bob@srv", "test-password");
  std::string text = s.AsJson().dump();
  EXPECT_EQ(text.find("test-password"), std::string::npos);
  EXPECT_NE(text.find("\"PasswordsCount\":1"), std::string::npos);
}

}  // namespace
}  // namespace zarn
