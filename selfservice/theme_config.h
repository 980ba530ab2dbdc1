// The theme of the self-service windows: TSelfColorConfig with its built-in
// light values, read from "theme_self_default.json" / "theme_self_dark.json"
// (JSON, or ini text with a [base] section), and the choice of that file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/zarn_json.h"

namespace zarn {

// A colour in the Windows order 0x00BBGGRR, or a system colour 0x80000000 | index.
using TColor = uint32_t;
inline constexpr TColor kSystemColorFlag = 0x80000000u;
// Number of system colour indexes (COLOR_SCROLLBAR 0 .. COLOR_MENUBAR 30).
inline constexpr uint32_t kSystemColorCount = 31;

struct TSelfBaseComponentColorConfig {
  TColor Base = 16777215;
  TColor Text = 1973276;
};
using TSelfButtonColorConfig = TSelfBaseComponentColorConfig;

struct TSelfItemColorConfig {
  TColor Base = 1973276;
  TColor Selected = 12426752;
  TColor Over = 12426752;
};

struct TSelfFilterColorConfig : TSelfItemColorConfig {
  TColor ShapeSeparator = 14078417;
  TSelfBaseComponentColorConfig Search{16777215, 0};
  TColor CheckboxAllVariants = 0;
  TSelfButtonColorConfig ButtonTaskBar{12426752, 16777215};
  TSelfButtonColorConfig ButtonUpdateCatalog{12426752, 16777215};
  TSelfButtonColorConfig ButtonUpgradeAll{4227327, 16777215};
};

struct TSelfCategoryColorConfig : TSelfItemColorConfig {
  TColor ShapeBase = 7564910;
};

struct TSelfBackgroundColorConfig {
  TColor Form = 16250357;
  TColor PanelTop = 16250357;
  TColor PanelFilter = 16250357;
  TColor PanelLeft = 16250357;
  TColor PanelCenter = 16250357;
};

struct TSelfCardColorConfig {
  TColor Title = 1973276;
  TColor Text = 3947066;
  TColor FillColor = 16777215;
  TColor BorderColor = 15394277;
  int32_t Radius = 16;
  TColor ShadowColor = 14078417;
  int32_t ShadowSize = 4;
  bool ShowShadow = true;
  TColor ShapeSeparator = 14078417;
  TSelfButtonColorConfig ButtonInstall{12426752, 16777215};
  TSelfButtonColorConfig ButtonUpgrade{4227327, 16777215};
  TSelfButtonColorConfig ButtonDelete{16053501, 5723360};
  TSelfButtonColorConfig ButtonCancel{12426752, 16777215};
  TSelfButtonColorConfig ButtonDisabled{12895428, 16777215};
};

struct TSelfColorConfig {
  std::string SelfVersion;
  std::string FontName = "default";
  TSelfItemColorConfig Menu;
  TSelfFilterColorConfig Filter;
  TSelfCategoryColorConfig Category;
  TSelfBackgroundColorConfig Background;
  TSelfCardColorConfig Card;

  // Reads the keys a file holds over the current values: JSON (through the
  // guarded reader; unknown keys ignored), or else ini text whose [base] section
  // is the top level and [base.Card], [base.Card.ButtonInstall], ... the groups.
  // A value of the wrong kind or out of range keeps the value before. A file
  // that is neither changes nothing, answers false and logs one warning with
  // its path and the reason (also given in why).
  bool LoadFromFile(const std::string& path, std::string* why = nullptr);
  // The JSON form alone; false for a document that is not an object.
  bool LoadFromJson(const Json& doc);
};

// Every member by its dotted key ("Card.ButtonInstall.Base"), in declaration order.
struct TThemeFieldVisitor {
  std::function<void(const std::string& key, std::string& value)> text;
  std::function<void(const std::string& key, TColor& value)> color;
  std::function<void(const std::string& key, int32_t& value)> integer;
  std::function<void(const std::string& key, bool& value)> boolean;
};
void VisitThemeFields(TSelfColorConfig& config, const TThemeFieldVisitor& visitor);

// A colour as read from a file: 0..0xFFFFFF, or a system colour given as a
// signed or unsigned 32-bit number; false for any other number.
bool ThemeColorOfNumber(int64_t number, TColor& out);

// The choice of the theme file; each step that finds a file replaces the one before.
struct TThemeFileProbe {
  // FindFirstTemplateFile with one name: the path found, "" when none.
  std::function<std::string(const std::string& name)> findTemplate;
  std::function<bool(const std::string& path)> fileExists;
  std::string iniDir;  // folder of the program's own ini file
  bool dark = false;
};
std::string ChooseThemeFile(const TThemeFileProbe& probe);

// The current user's "AppsUseLightTheme" under ...\Themes\Personalize holds the integer 0.
bool IsDarkThemeActive();

}  // namespace zarn
