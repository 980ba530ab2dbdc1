/*
 * Compares two pieces of log-on input handling with fixed tables: the words that name a login
 * method, and the editing of a masked line typed key by key. The first table also covers the
 * fallback for empty text and the message thrown for a refused word. The second feeds raw bytes to
 * a fresh line object and joins the echo each call gives, so no terminal is needed.
 */
#include "cli/credentials.h"

#include <gtest/gtest.h>

#include "connections/uzarnserverconnection.h"
#include "core/zarn_errors.h"

namespace zarn {
namespace {

TEST(Credentials, LoginMethodWords) {
  struct Row {
    const char* text;
    TZarnLoginMethod method;
  };
  const Row rows[] = {
      {"", zlmKerberos},  // the default
      {"0", zlmAuto},           {"AUTO", zlmAuto},          {"1", zlmPassword},   {"Passwd", zlmPassword},
      {"password", zlmPassword}, {"2", zlmSessionKerberos}, {"session", zlmSessionKerberos},
      {"SessionKerberos", zlmSessionKerberos},              {"3", zlmKerberos},   {"kerb", zlmKerberos},
      {"kerberos", zlmKerberos}, {"4", zlmOAuth2},           {"oauth2", zlmOAuth2}, {"openid", zlmOAuth2},
      {"OIDC", zlmOAuth2},       {"5", zlmToken},            {"token", zlmToken},  {"6", zlmX509},
      {"X509", zlmX509},
  };
  for (const Row& r : rows) EXPECT_EQ(StrToLoginMethod(r.text, zlmKerberos), r.method) << r.text;
  // Near misses must be refused, not trimmed or completed: a leading blank, a trailing line end
  // and the prefix "pass" each throw with the text unchanged in the message.
  for (const char* bad : {"7", " password", "pass", "token\n", "\xc3\x89"}) {
    try {
      StrToLoginMethod(bad, zlmAuto);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Unknown login method: ") + bad);
    }
  }
  EXPECT_EQ(LoginMethodName(zlmPassword), "zlmPassword");
  EXPECT_EQ(LoginMethodName(zlmX509), "zlmX509");
  EXPECT_EQ(LoginMethodName(7), "");
}

TEST(Credentials, MaskedLineKeys) {
  struct Row {
    std::string keys;  // fed until a line end
    std::string text;
    std::string echo;
  };
  const Row rows[] = {
      {"pw\r", "pw", "**"},
      {"pw\nrest", "pw", "**"},
      {"px\x7fw\r", "pw", "**\b*"},
      {"px\bw\r", "pw", "**\b*"},
      // nothing to erase: nothing echoed
      {"\x7f\x08pw\r", "pw", "**"},
      // one mask per character, the whole character erased
      {"p\xc3\xa9\r", "p\xc3\xa9", "**"},
      {"p\xc3\xa9\x7fw\r", "pw", "**\b*"},
      {"\xe2\x82\xac\x7f\r", "", "*\b"},
      // any other byte is kept, Ctrl-C included when no terminal turns it into a signal
      {"a\x03 b\r", "a\x03 b", "****"},
  };
  for (const Row& r : rows) {
    TMaskedLine line('*');
    std::string echoed, echo;
    for (unsigned char c : r.keys) {
      // The byte that ends the line adds no echo, and what follows it stays unread: "pw\nrest"
      // leaves "pw" and two masks.
      if (!line.Feed(c, echo)) break;
      echoed += echo;
    }
    EXPECT_EQ(line.Text(), r.text) << r.keys;
    EXPECT_EQ(echoed, r.echo) << r.keys;
  }
}

}  // namespace
}  // namespace zarn
