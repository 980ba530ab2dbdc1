// The categories of the left panel: the names found in the packages, their
// translated labels and the number of their icon.
#pragma once

#include <string>
#include <vector>

#include "selfservice/package_list.h"

namespace zarn {

// Icon numbers of ImageList16Categories; 9 is "all categories", 17 any other.
inline constexpr int kCategoryAll = 9;
inline constexpr int kCategoryOther = 17;

// The translated label of a key (trimmed, any case); the key itself when unknown.
std::string TranslateCategory(const std::string& key);
// The icon number of a category name; 17 when none matches.
int CategoryFromLabel(const std::string& text);
// The label of an icon number; "" for 9, 17 and numbers from 18 up.
std::string CategoryToLabel(int number);
// Distinct category names of the entries, merged ("system and network" as
// "System", "dev" as "Development") and sorted by byte order.
std::vector<std::string> CollectCategories(const TPackageEntries& packages);
// How many category labels the left panel itself holds; the rest go in the box.
inline constexpr int kCategoriesInPanel = 6;

}  // namespace zarn
