/*
 * Checks how a theme is read over its built-in start values, which theme file is chosen, how dark
 * mode is detected and how colours are blended. Load passes text through a temporary file, and
 * Values flattens the resulting configuration into a map, so that one comparison covers every
 * visited field. The dark mode test sets ZARN_PLATFORM_ROOT before it touches the registry, and
 * the colour test needs the application for its palette.
 */
#include "selfservice/theme_config.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/registry.h"
#include "selfservice/jyn.ui.modernpanel.h"
#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

using test::TempDir;
using test::WriteFile;

TSelfColorConfig Load(const std::string& text, bool* ok = nullptr, std::string* why = nullptr) {
  TempDir dir;
  // The name ends in .json for ini text too, so the reader has to tell the two formats apart by
  // their content.
  WriteFile(dir / "theme_self_default.json", text);
  TSelfColorConfig c;
  bool r = c.LoadFromFile(dir / "theme_self_default.json", why);
  if (ok) *ok = r;
  // Returned even when loading failed, so that callers can check which values were kept.
  return c;
}

// Every value of a theme, by key, to compare whole themes.
std::map<std::string, std::string> Values(TSelfColorConfig c) {
  std::map<std::string, std::string> out;
  // The visitor hands out fields by writable reference, which is why Values takes its own copy of
  // the theme.
  TThemeFieldVisitor v;
  v.text = [&](const std::string& k, std::string& x) { out[k] = x; };
  v.color = [&](const std::string& k, TColor& x) { out[k] = std::to_string(x); };
  v.integer = [&](const std::string& k, int32_t& x) { out[k] = std::to_string(x); };
  v.boolean = [&](const std::string& k, bool& x) { out[k] = x ? "true" : "false"; };
  VisitThemeFields(c, v);
  return out;
}

TEST(Theme, HostileFilesKeepTheStartValues) {
  const auto start = Values(TSelfColorConfig());
  // Red is the lowest byte of a colour, so #F5F5F7 is stored as 0xF7F5F5.
  EXPECT_EQ(start.at("Background.Form"), "16250357");  // #F5F5F7
  EXPECT_EQ(start.at("Card.Radius"), "16");
  std::string deep;
  // Nested 5000 levels and never closed; the parser has to refuse it without running out of stack.
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  struct Row {
    std::string text;
    bool read;  // parsed (values then kept one by one) or refused whole
  } rows[] = {
      {"{\"Card\":", false},
      {deep, false},
      {R"({"FontName":5,"Background":{"Form":"red","PanelTop":-1,"PanelLeft":1099511627776},"Card":{"Radius":"x"}})",
       true},
      {R"({"Card":{"Radius":-5,"ShadowSize":3000000000,"ShowShadow":1,"Title":1.5},"Menu":[1]})", true},
      {"[1,2]", false},
      {"", false},
  };
  // In a file that parses, each unusable value falls back alone: wrong types, negative numbers,
  // and numbers too large such as 3000000000, which exceeds a signed 32-bit integer.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    bool ok = true;
    std::string why;
    EXPECT_EQ(Values(Load(r.text, &ok, &why)), start);
    EXPECT_EQ(ok, r.read);
    // A reason is given exactly when the file is refused.
    EXPECT_EQ(why.empty(), r.read);
  }
}

TEST(Theme, ValuesReadFromJsonAndIni) {
  TSelfColorConfig zero = Load(R"({"Card":{"Radius":0},"unknown":{"x":1}})");
  auto values = Values(zero);
  auto start = Values(TSelfColorConfig());
  EXPECT_EQ(values.at("Card.Radius"), "0");
  // Puts the one expected difference back, so the comparison below proves that nothing else
  // changed and that the unknown key was ignored.
  values["Card.Radius"] = start["Card.Radius"];
  EXPECT_EQ(values, start);

  TSelfColorConfig c = Load(R"({"FontName":"Noto Sans","Card":{"ShowShadow":false,"ButtonInstall":{"Base":255,
      "Text":-2147483643}},"Menu":{"Base":2147483653},"Filter":{"Search":{"Text":16777215}}})");
  EXPECT_EQ(c.FontName, "Noto Sans");
  EXPECT_FALSE(c.Card.ShowShadow);
  EXPECT_EQ(c.Card.ButtonInstall.Base, 255u);
  // -2147483643 and 2147483653 are the same 32 bits, 0x80000005, read as signed and as unsigned.
  EXPECT_EQ(c.Card.ButtonInstall.Text, kSystemColorFlag | 5);  // signed form of a system colour
  EXPECT_EQ(c.Menu.Base, kSystemColorFlag | 5);                // unsigned form
  EXPECT_EQ(c.Filter.Search.Text, 16777215u);

  TSelfColorConfig ini = Load("[base]\nFontName=Serif\n[base.Card]\nRadius=3\nShowShadow=0\n"
                              "[base.Card.ButtonInstall]\nBase=65280\nText=abc\n");
  EXPECT_EQ(ini.FontName, "Serif");
  EXPECT_EQ(ini.Card.Radius, 3);
  EXPECT_FALSE(ini.Card.ShowShadow);
  EXPECT_EQ(ini.Card.ButtonInstall.Base, 65280u);
  // "abc" is not a number, so the start value stays, while Base from the same section is taken.
  EXPECT_EQ(ini.Card.ButtonInstall.Text, 16777215u);
  bool ok = true;
  // Without a [base] section the text does not count as a theme.
  Load("[other]\nFontName=Serif\n", &ok);
  EXPECT_FALSE(ok);
}

TEST(Theme, FileChoiceFollowsDarkModeAndPlaces) {
  struct Row {
    std::vector<std::string> files;  // existing: "tpl:<name>" among templates, "ini:<name>" beside the ini
    bool dark;
    std::string chosen;
  } rows[] = {
      {{}, false, ""},
      {{"tpl:theme_self_default.json"}, false, "tpl/theme_self_default.json"},
      {{"tpl:theme_self_default.json", "ini:theme_self_default.json"}, false, "ini/theme_self_default.json"},
      {{"ini:theme_self_default.json", "tpl:theme_self_dark.json"}, true, "tpl/theme_self_dark.json"},
      {{"ini:theme_self_default.json", "ini:theme_self_dark.json"}, false, "ini/theme_self_default.json"},
      {{"tpl:theme_self_dark.json", "ini:theme_self_dark.json"}, true, "ini/theme_self_dark.json"},
  };
  // The right variant counts before the place: a dark template beats a default file beside the
  // ini. Within one variant, the file beside the ini beats the template.
  for (const auto& r : rows) {
    std::set<std::string> present;
    // Turns "tpl:name" into the path "tpl/name", the form that both probe functions look up.
    for (const auto& f : r.files) present.insert(f.substr(0, 3) + "/" + f.substr(4));
    TThemeFileProbe p;
    p.findTemplate = [&](const std::string& name) {
      return present.count("tpl/" + name) ? "tpl/" + name : std::string();
    };
    p.fileExists = [&](const std::string& path) { return present.count(path) > 0; };
    p.iniDir = "ini";
    p.dark = r.dark;
    EXPECT_EQ(ChooseThemeFile(p), r.chosen) << r.files.size() << r.dark;
  }
}

TEST(Theme, DarkModeOnlyForTheIntegerZero) {
  TempDir root;
  qputenv("ZARN_PLATFORM_ROOT", QByteArray::fromStdString(root.path()));
  const std::string key = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
  // Nothing has been written yet, and a missing value means light.
  EXPECT_FALSE(IsDarkThemeActive());
  // Each pass overwrites the same registry value. The text "0" must not count as the integer 0.
  for (auto [value, dark] : std::vector<std::pair<platform::RegValue, bool>>{
           {int64_t{0}, true}, {int64_t{1}, false}, {std::string("0"), false}}) {
    platform::RegWriteValue(platform::RegHive::CurrentUser, key, "AppsUseLightTheme", value);
    EXPECT_EQ(IsDarkThemeActive(), dark);
  }
  // Keeps later tests in this process from using the temporary root.
  qunsetenv("ZARN_PLATFORM_ROOT");
}

TEST(Theme, BlendColorTruncatesAndResolvesSystemColours) {
  test::SelfTestApp();
  // Each channel moves 10 percent toward 255 and drops the fraction: 0 to 25, 158 to 167, 189 to
  // 195.
  EXPECT_EQ(BlendColor(12426752, 0xFFFFFF, 10), 12822297u);  // #009EBD toward white
  EXPECT_EQ(BlendColor(0x000000, 0xFFFFFF, 50), 0x7F7F7Fu);
  // 255 less 12 percent is 224.4, cut to 224. Cutting the step of 30.6 to 30 first would give 225
  // instead.
  EXPECT_EQ(BlendColor(0x0000FF, 0x000000, 12), 0x0000E0u);
  EXPECT_EQ(BlendColor(0x000010, 0x000000, 200), 0x0000F0u);  // low 8 bits of -16
  EXPECT_EQ(ToQColor(kSystemColorFlag | 5), QApplication::palette().color(QPalette::Base));  // COLOR_WINDOW
  // An index without a known system colour resolves to black.
  EXPECT_EQ(ColorToRGB(kSystemColorFlag | 99), 0u);
}

}  // namespace
}  // namespace zarn
