/*
 * Translates between category keys, their labels in the interface language and icon numbers, and
 * gathers the category names of a package list. One table ties a key to a number and a resource
 * string, and both search directions walk it from the top, so its order decides ties. Labels are
 * looked up with SelfText at each call and are not kept here.
 */
#include "selfservice/categories.h"

#include <algorithm>

#include "core/jynstrings.h"
#include "selfservice/self_texts.h"

namespace zarn {

namespace {

// A number may stand in several rows, as 14 does for "system" and "system and network", so a
// number alone does not lead back to one key.
struct TCategoryRow {
  int number;
  const char* key;
  const char* id;  // resource string
};

// Keys and labels; the order is the one CategoryFromLabel tries.
constexpr TCategoryRow kLabelOrder[] = {
    {1, "dependency", "uzarnselfres.rscatdependency"}, {16, "utilities", "uzarnselfres.rscatutilities"},
    {3, "education", "uzarnselfres.rscateducation"},   {7, "messaging", "uzarnselfres.rscatmessaging"},
    {12, "security", "uzarnselfres.rscatsecurity"},    {5, "internet", "uzarnselfres.rscatinternet"},
    {14, "system", "uzarnselfres.rscatsystem"},        {14, "system and network", "uzarnselfres.rscatsystemandnetwork"},
    {6, "media", "uzarnselfres.rscatmedia"},           {2, "development", "uzarnselfres.rscatdevelopment"},
    {2, "dev", "uzarnselfres.rscatdev"},               {0, "office", "uzarnselfres.rscatoffice"},
    {10, "drivers", "uzarnselfres.rscatdrivers"},      {11, "font", "uzarnselfres.rscatfont"},
    {4, "extension", "uzarnselfres.rscatextension"},   {13, "storage", "uzarnselfres.rscatstorage"},
    {15, "template", "uzarnselfres.rscattemplate"},    {8, "network", "uzarnselfres.rscatnetwork"},
};

}  // namespace

std::string TranslateCategory(const std::string& key) {
  const std::string k = LowerCase(TrimControl(key));
  for (const auto& r : kLabelOrder)
    if (k == r.key) return SelfText(r.id);
  // The key comes back as it was given, neither trimmed nor lowercased.
  return key;
}

int CategoryFromLabel(const std::string& text) {
  // Translating first lets a key and an already translated label both work, since an unknown text
  // passes through unchanged. If two rows have the same label in a language, the earlier row gives
  // the number.
  const std::string label = LowerCase(TranslateCategory(text));
  for (const auto& r : kLabelOrder)
    if (label == LowerCase(SelfText(r.id))) return r.number;
  return kCategoryOther;
}

std::string CategoryToLabel(int number) {
  // The table's first label of the number (System, Development).
  static const char* const kFirst[] = {"office",   "dependency", "development", "education", "extension", "internet",
                                       "media",    "messaging",  "network",     nullptr,     "drivers",   "font",
                                       "security", "storage",    "system",      "template",  "utilities"};
  // The range test has to come before the array is indexed; the null slot at 9 also ends here.
  if (number < 0 || number >= 17 || !kFirst[number]) return "";
  return TranslateCategory(kFirst[number]);
}

std::vector<std::string> CollectCategories(const TPackageEntries& packages) {
  std::vector<std::string> out;
  for (const auto& entry : packages) {
    if (!entry) continue;
    for (const std::string& part : StrSplit(EntryText(*entry, "categories"), ",", true)) {
      std::string name = CategoryOfPart(part);
      // Names are compared after CategoryOfPart, so parts that it maps to one name are listed
      // once.
      if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zarn
