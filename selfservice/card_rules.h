// The rules of a package card apart from its widgets: the actions an entry
// offers, the buttons they give, the request a click sends, and the texts the
// card shows (date, wrapped hint, cut description, version label).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

enum TCardAction : int { caInstall = 0, caUpgrade = 1, caRemove = 2, caDowngrade = 3 };

// A set over the four actions.
class TCardFlags {
 public:
  bool Has(int action) const { return action >= 0 && action < 4 && (bits_ & (1u << action)) != 0; }
  void Add(int action) {
    if (action >= 0 && action < 4) bits_ |= 1u << action;
  }
  void Remove(int action) {
    if (action >= 0 && action < 4) bits_ &= ~(1u << action);
  }
  bool Empty() const { return bits_ == 0; }
  bool operator==(const TCardFlags& o) const { return bits_ == o.bits_; }

 private:
  unsigned bits_ = 0;
};

// The actions an entry offers; replaced is set when the installed copy has
// another uuid and the same version (Remove then carries the replaced hint).
TCardFlags CardFlagsOf(const Json& entry, bool* replaced = nullptr);

enum class TActionKind { Install, Upgrade, Downgrade, Installed };

// What the buttons show for a set of actions.
struct TCardButtons {
  TCardFlags flags;  // remove added beside upgrade or downgrade when allowed
  TActionKind action = TActionKind::Installed;
  bool actionVisible = false;
  bool removeVisible = false;
};
TCardButtons CardButtonsOf(TCardFlags flags, bool uninstallAllowed);

// The action a click on the action button asks: install without an installed
// version or with the same one (a failed install), else upgrade or downgrade.
int InstallClickAction(const Json& entry);

// "install.json?package=...&force=0|1&notify_server_on_finish=1" (remove.json
// for a removal), the package value percent-encoded; "" for an unknown action.
std::string PackageActionPath(int action, const Json& entry, bool force);

// A UTC date-time text as the interface language writes local time; "" for
// empty and never-dates; the text itself when it does not read.
std::string DisplayDateText(const std::string& text);
// Lines of words closed after more than 50 characters, joined with CR LF.
std::string WrapText(const std::string& text);
// The first 180 characters and "..." when longer.
std::string CardDescriptionText(const std::string& text);
// version, then " (maturity)" and " (locale)" when they tell something.
std::string CardVersionLabel(const Json& entry, const std::string& interfaceLanguage);
// impacted_process cut at ",", trimmed, empty items dropped.
std::vector<std::string> ImpactedProcessesOf(const std::string& text);
// The icon of ImageList48 for a section.
int SectionIconIndex(const std::string& section);
// A sum made only of hexadecimal digits (anything else names no file).
bool IsIconSum(const std::string& sum);

}  // namespace zarn
