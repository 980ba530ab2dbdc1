/*
 * Fills a colour theme from a file and picks which file that is. VisitThemeFields is the one list
 * of dotted keys and members; the JSON reader and the ini reader each hand it four callbacks that
 * look a key up in their own source and write the member when the value fits. LoadFromFile tries
 * JSON first and turns to ini text when parsing fails. A missing or refused value leaves the
 * member as it was, so the built-in colours show through a partial file.
 */
#include "selfservice/theme_config.h"

#include <limits>
#include <variant>

#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/log_family.h"
#include "core/format_str.h"
#include "platform/process_info.h"
#include "platform/registry.h"

namespace zarn {

namespace {

void Button(const TThemeFieldVisitor& v, const std::string& key, TSelfBaseComponentColorConfig& b) {
  v.color(key + ".Base", b.Base);
  v.color(key + ".Text", b.Text);
}

// Filter and Category come in as their base type, so the members they add, such as ShapeSeparator,
// need their own visits in VisitThemeFields.
void Item(const TThemeFieldVisitor& v, const std::string& key, TSelfItemColorConfig& i) {
  v.color(key + ".Base", i.Base);
  v.color(key + ".Selected", i.Selected);
  v.color(key + ".Over", i.Over);
}

// The member at a dotted key, walking objects only.
const Json* At(const Json& doc, const std::string& key) {
  // "Card.Radius" takes two rounds: "Card" is found and start becomes 5, then "Radius" has no dot
  // after it and its value is returned.
  const Json* v = &doc;
  size_t start = 0;
  for (;;) {
    size_t dot = key.find('.', start);
    std::string part = key.substr(start, dot == std::string::npos ? dot : dot - start);
    // A plain value where a group is expected ends the walk with null, and the caller then keeps
    // its old value.
    if (!v->is_object()) return nullptr;
    auto it = v->find(part);
    if (it == v->end()) return nullptr;
    v = &*it;
    if (dot == std::string::npos) return v;
    start = dot + 1;
  }
}

bool IntegerOf(const Json& v, int64_t& out) {
  // The unsigned test comes first because the JSON library also counts unsigned numbers as
  // integers. 9223372036854775808 would turn negative in int64_t, so it is refused here; fractions
  // and strings fail the test further down.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  out = v.get<int64_t>();
  return true;
}

bool SizeOfNumber(int64_t n, int32_t& out) {
  // A size runs from 0 to 2147483647; otherwise out stays untouched and the caller keeps its
  // value.
  if (n < 0 || n > std::numeric_limits<int32_t>::max()) return false;
  out = static_cast<int32_t>(n);
  return true;
}

// Ini place of a dotted key: section "base" plus the groups, and the last part.
void IniPlace(const std::string& key, std::string& section, std::string& name) {
  // "Card.ButtonInstall.Base" gives section "base.Card.ButtonInstall" and name "Base"; "FontName"
  // has no dot and lies in section "base" itself.
  size_t dot = key.rfind('.');
  section = dot == std::string::npos ? "base" : "base." + key.substr(0, dot);
  name = dot == std::string::npos ? key : key.substr(dot + 1);
}

}  // namespace

// Both file readers run through this list, so a new theme member is read from neither format until
// it has a line here.
void VisitThemeFields(TSelfColorConfig& c, const TThemeFieldVisitor& v) {
  v.text("SelfVersion", c.SelfVersion);
  v.text("FontName", c.FontName);
  Item(v, "Menu", c.Menu);
  Item(v, "Filter", c.Filter);
  v.color("Filter.ShapeSeparator", c.Filter.ShapeSeparator);
  Button(v, "Filter.Search", c.Filter.Search);
  v.color("Filter.CheckboxAllVariants", c.Filter.CheckboxAllVariants);
  Button(v, "Filter.ButtonTaskBar", c.Filter.ButtonTaskBar);
  Button(v, "Filter.ButtonUpdateCatalog", c.Filter.ButtonUpdateCatalog);
  Button(v, "Filter.ButtonUpgradeAll", c.Filter.ButtonUpgradeAll);
  Item(v, "Category", c.Category);
  v.color("Category.ShapeBase", c.Category.ShapeBase);
  v.color("Background.Form", c.Background.Form);
  v.color("Background.PanelTop", c.Background.PanelTop);
  v.color("Background.PanelFilter", c.Background.PanelFilter);
  v.color("Background.PanelLeft", c.Background.PanelLeft);
  v.color("Background.PanelCenter", c.Background.PanelCenter);
  v.color("Card.Title", c.Card.Title);
  v.color("Card.Text", c.Card.Text);
  v.color("Card.FillColor", c.Card.FillColor);
  v.color("Card.BorderColor", c.Card.BorderColor);
  v.integer("Card.Radius", c.Card.Radius);
  v.color("Card.ShadowColor", c.Card.ShadowColor);
  v.integer("Card.ShadowSize", c.Card.ShadowSize);
  v.boolean("Card.ShowShadow", c.Card.ShowShadow);
  v.color("Card.ShapeSeparator", c.Card.ShapeSeparator);
  Button(v, "Card.ButtonInstall", c.Card.ButtonInstall);
  Button(v, "Card.ButtonUpgrade", c.Card.ButtonUpgrade);
  Button(v, "Card.ButtonDelete", c.Card.ButtonDelete);
  Button(v, "Card.ButtonCancel", c.Card.ButtonCancel);
  Button(v, "Card.ButtonDisabled", c.Card.ButtonDisabled);
}

bool ThemeColorOfNumber(int64_t n, TColor& out) {
  if (n >= 0 && n <= 0xFFFFFF) {
    out = static_cast<TColor>(n);
    return true;
  }
  // A system colour, written signed (-2147483648 + index) or unsigned.
  if (n < 0 && n >= std::numeric_limits<int32_t>::min()) n += int64_t{1} << 32;
  // -2147483633 has become 2147483663 by now, which is the flag plus index 15, and passes. The
  // flag plus 31 is the first number above the range.
  if (n >= kSystemColorFlag && n < int64_t{kSystemColorFlag} + kSystemColorCount) {
    out = static_cast<TColor>(n);
    return true;
  }
  return false;
}

// True means that the document was an object, even if none of its keys was known or usable.
bool TSelfColorConfig::LoadFromJson(const Json& doc) {
  if (!doc.is_object()) return false;
  TThemeFieldVisitor v;
  v.text = [&](const std::string& key, std::string& value) {
    if (const Json* j = At(doc, key); j && j->is_string()) value = j->get<std::string>();
  };
  v.color = [&](const std::string& key, TColor& value) {
    int64_t n = 0;
    TColor c = 0;
    if (const Json* j = At(doc, key); j && IntegerOf(*j, n) && ThemeColorOfNumber(n, c)) value = c;
  };
  v.integer = [&](const std::string& key, int32_t& value) {
    int64_t n = 0;
    int32_t s = 0;
    if (const Json* j = At(doc, key); j && IntegerOf(*j, n) && SizeOfNumber(n, s)) value = s;
  };
  v.boolean = [&](const std::string& key, bool& value) {
    if (const Json* j = At(doc, key); j && j->is_boolean()) value = j->get<bool>();
  };
  VisitThemeFields(*this, v);
  return true;
}

bool TSelfColorConfig::LoadFromFile(const std::string& path, std::string* whyOut) {
  std::string why;
  auto fail = [&](std::string reason) {
    // The log line is written before the reason is moved into whyOut, which would leave the string
    // emptied.
    SynLog(sllWarning, FormatStr("Theme file % not used: %", path, reason));
    if (whyOut) *whyOut = std::move(reason);
    return false;
  };
  std::string text;
  if (!platform::ReadWholeFile(path, text)) return fail("it cannot be read");
  Json doc = ReadJson(text);
  if (!doc.is_discarded()) {
    // Text that parses as JSON but is a list or a number is refused here and is not tried as ini.
    // A file starting with "[base]" is no valid JSON, so it does reach the ini branch.
    if (!LoadFromJson(doc)) return fail("its JSON is not an object");
    return true;
  }
  TJynInifiles ini(path);
  try {
    if (!ini.SectionExists("base")) return fail("it is neither JSON nor ini text with a [base] section");
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The four callbacks share these two strings by reference; IniPlace rewrites both before each
  // read.
  std::string section, name;
  TThemeFieldVisitor v;
  v.text = [&](const std::string& key, std::string& value) {
    IniPlace(key, section, name);
    value = ini.ReadString(section, name, value);
  };
  v.color = [&](const std::string& key, TColor& value) {
    IniPlace(key, section, name);
    TColor c = 0;
    // The fallback is the largest int64_t, which ThemeColorOfNumber refuses, so a read that ends
    // in the fallback keeps the old colour.
    if (ini.ValueExists(section, name) &&
        ThemeColorOfNumber(ini.ReadInt64(section, name, std::numeric_limits<int64_t>::max()), c))
      value = c;
  };
  v.integer = [&](const std::string& key, int32_t& value) {
    IniPlace(key, section, name);
    int32_t s = 0;
    // The fallback -1 serves the same end here: SizeOfNumber refuses negative numbers.
    if (ini.ValueExists(section, name) && SizeOfNumber(ini.ReadInt64(section, name, -1), s)) value = s;
  };
  v.boolean = [&](const std::string& key, bool& value) {
    IniPlace(key, section, name);
    value = ini.ReadBool(section, name, value);
  };
  VisitThemeFields(*this, v);
  return true;
}

// Later finds win, in the order default template, default beside the ini file, dark template, dark
// beside the ini file. In dark mode a dark template therefore beats a default file beside the ini
// file. With no dark file the default choice stands, and "" means that there is no file.
std::string ChooseThemeFile(const TThemeFileProbe& p) {
  std::string candidate = p.findTemplate ? p.findTemplate("theme_self_default.json") : "";
  auto beside = [&](const char* name) { return p.iniDir.empty() ? std::string() : p.iniDir + "/" + name; };
  std::string own = beside("theme_self_default.json");
  if (!own.empty() && p.fileExists(own)) candidate = own;
  if (p.dark) {
    std::string found = p.findTemplate ? p.findTemplate("theme_self_dark.json") : "";
    if (!found.empty() && p.fileExists(found)) candidate = found;
    std::string ownDark = beside("theme_self_dark.json");
    if (!ownDark.empty() && p.fileExists(ownDark)) candidate = ownDark;
  }
  return candidate;
}

bool IsDarkThemeActive() {
  auto v = platform::RegReadValue(platform::RegHive::CurrentUser,
                                  "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize",
                                  "AppsUseLightTheme");
  // A missing value or one of another kind counts as light.
  return v && std::holds_alternative<int64_t>(*v) && std::get<int64_t>(*v) == 0;
}

}  // namespace zarn
