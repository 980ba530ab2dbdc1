#include "gridwidget/grid_ui.h"

#include <cstring>

namespace zarn {

namespace {

TSOTranslator& Translator() {
  static TSOTranslator t;
  return t;
}

struct GridText {
  const char* id;
  const char* text;
};

constexpr GridText kGridTexts[] = {
    {"gsconst_gridfilterenabled", "Enable AutoFilter"},
    {"gsconst_gridfilterclear", "Clear filter"},
    {"gsconst_gridfiltercustomexpression", "Custom expression"},
    {"gsconst_gridfiltercustomexpressioncaption",
     "Type a custom expression:\r(you can add \"*\" at the beginning and/or end for partial match)"},
    {"gsconst_gridfiltercustomexpressionremove", "Remove custom expression"},
    {"gsconst_gridfilterclearall", "Clear all filters"},
    {"gsconst_total_elements", "Total : %d elements"},
    {"gsconst_selected_total", "Selected / Total : %d / %d"},
    {"gsconst_invalid_clipboard", "Invalid clipboard format. Expect JSON text"},
};

}  // namespace

void SetSOTranslator(TSOTranslator translator) { Translator() = std::move(translator); }

std::string translate(const std::string& context, const std::string& text, const std::string& id) {
  if (Translator()) return Translator()(context, text, id);
  return text;
}

std::string SOGridText(const char* id) {
  for (const auto& t : kGridTexts)
    if (std::strcmp(t.id, id) == 0) return translate("sogrid", t.text, t.id);
  return id;
}

}  // namespace zarn
