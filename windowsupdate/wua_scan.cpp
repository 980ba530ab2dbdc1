// The scan: search, verdict per update, hiding, history, local status records,
// supersedence and the stored documents.
#include "windowsupdate/uzarnwua.h"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/json_utils.h"
#include "core/names_dates.h"
#include "core/wmi.h"
#include "core/zarnutils.h"
#include "packages/uzarndb.h"
#include "platform/clock.h"

namespace zarn {

namespace {

// Searches for updates, gives each a verdict, hides or shows it to match, and stores the results.
// ScanUpdatesStatus drives the rest in a fixed order: a first pass sets hidden flags,
// LocalStatusOf reads them together with history and hotfix dates, TSupersedence then changes
// statuses, and a last pass hides what ended up superseded or discarded. Records and updates share
// one index, so neither list may be reordered or filtered alone. The records hold only ranges into
// the history order, so the history must stay unchanged until their text is written.
std::string IsoOfUnixMs(int64_t ms) { return DateTimeToIsoStr(UnixToDateTime(static_cast<double>(ms) / 1000.0)); }

Json TextArray(const std::vector<std::string>& items) {
  Json a = Json::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

std::string ImpactText(int impact) {
  switch (impact) {
    case 0: return "Normal";
    case 1: return "Minor";
    case 2: return "Requires exclusive handling";
    default: return std::to_string(impact);
  }
}

std::string RebootText(int behavior) {
  switch (behavior) {
    case 0: return "Never Reboots";
    case 1: return "Always Requires Reboot";
    case 2: return "Can Request Reboot";
    default: return std::to_string(behavior);
  }
}

std::string ResultCodeText(int code) {
  static const char* const texts[] = {"Not Started", "In Progress", "Succeeded", "Succeeded With Errors", "Failed",
                                      "Aborted"};
  return code >= 0 && code <= 5 ? texts[code] : std::to_string(code);
}

std::string OperationLabel(int operation) {
  if (operation == 1) return "Installation";
  if (operation == 2) return "Uninstallation";
  return std::to_string(operation);
}

// 2000 is a leap year by the 400 rule, 1900 is not by the 100 rule, 2024 is by the 4 rule.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "m/d/yyyy", "mm/dd/yy", ...: 1-2 digit fields, a 4-digit year or 2000 + yy.
bool ParseSlashDate(const std::string& text, bool monthFirst, int& y, int& m, int& d) {
  int parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = at;
    int v = 0;
    // Stopping after four digits keeps v below 10000; a fifth digit is left over and fails one of
    // the checks that follow.
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 4)
      v = v * 10 + (text[at++] - '0');
    size_t len = at - start;
    // Month and day take 1 or 2 digits, the year exactly 2 or 4, so "6/15/023" is refused.
    if (len == 0 || (i < 2 && len > 2) || (i == 2 && len != 2 && len != 4)) return false;
    // A year of 21 becomes 2021, and 99 becomes 2099.
    parts[i] = i == 2 && len == 2 ? 2000 + v : v;
    if (i < 2) {
      if (at >= text.size() || text[at] != '/') return false;
      ++at;
    }
  }
  // Text after the year, such as a time of day, makes the whole date invalid.
  if (at != text.size()) return false;
  m = monthFirst ? parts[0] : parts[1];
  d = monthFirst ? parts[1] : parts[0];
  y = parts[2];
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Checked before the table is indexed, since month 13 would read past its end.
  if (m < 1 || m > 12 || d < 1) return false;
  int maxDay = days[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= maxDay;
}

std::string HotfixDate(const std::string& installedOn) {
  int y, m, d;
  // Month first wins where both readings fit: "03/04/2021" is March 4. "15/6/2023" has no month
  // 15, so the second try reads it as June 15. Text that neither reading accepts gives an empty
  // date.
  if (!ParseSlashDate(installedOn, true, y, m, d) && !ParseSlashDate(installedOn, false, y, m, d)) return "";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT00:00:00", y, m, d);
  return buf;
}

std::string TextOf(const Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// InstalledOn by HotFixID, the first of each id.
THotfixDates HotfixDates(const Json& hotfixes) {
  THotfixDates dates;
  for (const auto& h : hotfixes) {
    if (!h.is_object()) throw Exception("Invalid WMI data shape");
    // emplace keeps an existing entry, so a repeated id does not replace the earlier date.
    dates.emplace(TextOf(h, "HotFixID"), TextOf(h, "InstalledOn"));
  }
  return dates;
}

// The installed hotfixes; a platform without the class has none.
Json InstalledWindowsUpdates() {
  Json result = Json::array();
  try {
    WmiQuery("Win32_QuickFixEngineering", {}, "", result, "root\\CIMV2");
  } catch (const EOleSysError& e) {
    ZarnwuaLog().Log(sllWarning, FormatStr("Unable to read installed hotfixes: %", e.what()));
    // Drops whatever the failed query had already added, so the scan goes on as if no hotfix were
    // installed.
    result = Json::array();
  }
  return result;
}

// One history entry as the scan uses it: its stored text and what the verdict reads.
struct THistoryItem {
  // The key has the form of UpdateKey, and the date is ISO text, which sorts in time order as
  // plain text.
  std::string key, date, result;
  bool installation = false;
  std::string text;
};

THistoryItem HistoryItemOf(const Json& e) {
  // A stored history with a non-object entry therefore fails the whole scan rather than being
  // skipped over.
  if (!e.is_object()) throw Exception("Expected DocVariant");
  THistoryItem item;
  item.key = TextOf(e, "update_id");
  item.date = TextOf(e, "date");
  item.result = TextOf(e, "result_code");
  auto op = e.find("operation");
  // A missing or non-integer operation counts as no installation; 1 is the code OperationLabel
  // calls Installation.
  item.installation = op != e.end() && op->is_number_integer() && op->get<int64_t>() == 1;
  item.text = DumpJson(e);
  item.text.shrink_to_fit();
  return item;
}

// Indexes of the items ordered by key, then by date, stable: each key's entries
// are one run, the newest last.
std::vector<uint32_t> HistoryOrder(const std::vector<THistoryItem>& items) {
  std::vector<uint32_t> order(items.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Entries with equal key and date keep their incoming order. For keys b, a, a with dates 1, 9, 5
  // the order is 2, 1, 0: a's older entry, a's newest, then b.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const THistoryItem& x = items[a];
    const THistoryItem& y = items[b];
    int c = x.key.compare(y.key);
    return c != 0 ? c < 0 : x.date < y.date;
  });
  return order;
}

// The local status of an update without its history list.
struct TLocalStatus {
  std::string key;
  bool installed = false, present = false, hidden = false, downloaded = false, allowed = false, delayed = false;
  std::string status, installDate;
  // Its history: order[historyBegin, historyEnd).
  uint32_t historyBegin = 0, historyEnd = 0;
};

// DumpJson supplies the quotes and the escaping, so a text with quotes in it does not break the
// record.
void AppendJsonText(std::string& out, const std::string& text) { out += DumpJson(Json(text)); }

void AppendBool(std::string& out, const char* name, bool value) {
  out += name;
  out += value ? "true" : "false";
}

// The record as DumpJson writes it, with the history entries' texts in place.
void AppendLocalStatusText(std::string& out, const TLocalStatus& r, const std::vector<THistoryItem>& items,
                           const std::vector<uint32_t>& order, bool withHistory = true) {
  // Names and order match LocalStatusJson; a field added to one has to be added to the other, or
  // the stored records and GetUpdateLocalStatus drift apart.
  out += "{\"update_id\":";
  AppendJsonText(out, r.key);
  AppendBool(out, ",\"installed\":", r.installed);
  AppendBool(out, ",\"present\":", r.present);
  AppendBool(out, ",\"hidden\":", r.hidden);
  AppendBool(out, ",\"downloaded\":", r.downloaded);
  AppendBool(out, ",\"allowed\":", r.allowed);
  out += ",\"history\":[";
  // Without history the array is still written, as "[]", which lets the caller measure the record
  // and add the entry sizes itself.
  for (uint32_t i = r.historyBegin; withHistory && i < r.historyEnd; ++i) {
    if (i != r.historyBegin) out += ',';
    out += items[order[i]].text;
  }
  out += ']';
  AppendBool(out, ",\"delayed\":", r.delayed);
  out += ",\"status\":";
  AppendJsonText(out, r.status);
  out += ",\"install_date\":";
  AppendJsonText(out, r.installDate);
  out += '}';
}

Json LocalStatusJson(const TLocalStatus& r, Json history) {
  Json doc = Json::object();
  doc["update_id"] = r.key;
  doc["installed"] = r.installed;
  doc["present"] = r.present;
  doc["hidden"] = r.hidden;
  doc["downloaded"] = r.downloaded;
  doc["allowed"] = r.allowed;
  doc["history"] = std::move(history);
  doc["delayed"] = r.delayed;
  doc["status"] = r.status;
  doc["install_date"] = r.installDate;
  return doc;
}

// The update_id joins UpdateID and revision, so "abc" at revision 201 gives "abc_201". The scan
// matches these texts against UpdateKey, so the two forms must stay equal.
Json HistoryEntryJson(const platform::WuaHistoryEntry& e) {
  Json categories = Json::array();
  for (const auto& c : e.Categories) categories.push_back(c);
  return Json{{"operation", e.Operation},
              {"operation_label", OperationLabel(e.Operation)},
              {"update_id", e.UpdateID + "_" + std::to_string(e.RevisionNumber)},
              {"date", IsoOfUnixMs(e.Date)},
              {"title", e.Title},
              {"result_code", ResultCodeText(e.ResultCode)},
              {"error_code", WuaHex(static_cast<uint32_t>(e.HResult)) + " " + WUErrorCodeToText(e.HResult)},
              {"application_id", e.ClientApplicationID},
              {"description", e.Description},
              {"categories", std::move(categories)}};
}

// Builds a JSON array text item by item, so no document of the whole list is held.
class TArrayText {
 public:
  void Reserve(size_t bytes) { text_.reserve(bytes); }
  void Fit() { text_.shrink_to_fit(); }
  void Add(const std::string& itemText) {
    text_ += text_.empty() ? '[' : ',';
    text_ += itemText;
  }
  // Closes the array, so it may be called once and after the last item; a second call would add
  // another bracket. With no items the result is "[]".
  std::string& Text() {
    if (text_.empty()) text_ = "[";
    text_ += ']';
    return text_;
  }
  // Writes the separator and hands out the text, so the caller must append exactly one item before
  // the next call.
  std::string& Buffer() {
    text_ += text_.empty() ? '[' : ',';
    return text_;
  }

 private:
  std::string text_;
};

}  // namespace

Json TZarnWUA::UpdateToJson(const platform::IUpdate& update, bool withDownloadUrls, bool httpOnly) {
  return UpdateDataToJson(update.Data(), withDownloadUrls, httpOnly);
}

Json TZarnWUA::UpdateDataToJson(const platform::WuaUpdateData& u, bool withDownloadUrls, bool httpOnly) {
  std::string product, classification;
  bool haveProduct = false, haveClassification = false;
  // The first category of each type wins; later ones are ignored, and a missing one leaves an
  // empty text.
  for (const auto& c : u.Categories) {
    if (!haveProduct && c.Type == "Product") {
      product = c.Name;
      haveProduct = true;
    }
    if (!haveClassification && c.Type == "UpdateClassification") {
      classification = c.Name;
      haveClassification = true;
    }
  }
  Json doc = Json::object();
  doc["update_id"] = UpdateKey(u);
  doc["languages"] = TextArray(u.Languages);
  doc["title"] = u.Title;
  doc["update_type"] = u.Type;
  doc["kbids"] = TextArray(u.KBArticleIDs);
  doc["severity"] = u.MsrcSeverity;
  doc["changetime"] = IsoOfUnixMs(u.LastDeploymentChangeTime);
  doc["product"] = product;
  doc["classification"] = classification;
  doc["min_download_size"] = u.MinDownloadSize;
  doc["max_download_size"] = u.MaxDownloadSize;
  doc["superseded_update_ids"] = TextArray(u.SupersededUpdateIDs);
  doc["security_bulletin_ids"] = TextArray(u.SecurityBulletinIDs);
  doc["cve_ids"] = TextArray(u.CveIDs);
  doc["is_mandatory"] = u.IsMandatory;
  doc["is_beta"] = u.IsBeta;
  doc["is_uninstallable"] = u.IsUninstallable;
  doc["uninstallation_notes"] = u.UninstallationNotes;
  doc["support_url"] = u.SupportUrl;
  doc["release_notes"] = u.ReleaseNotes;
  if (withDownloadUrls) {
    TStringArray urls;
    // The prefix "http" lets both http and https addresses through.
    for (auto& url : GetUpdateDownloadUrls(u, true))
      if (!httpOnly || url.rfind("http", 0) == 0) urls.push_back(std::move(url));
    doc["download_urls"] = TextArray(urls);
  }
  if (u.InstallationBehavior) {
    doc["reboot_behaviour"] = RebootText(u.InstallationBehavior->RebootBehavior);
    doc["installation_impact"] = ImpactText(u.InstallationBehavior->Impact);
    doc["can_request_user_input"] = u.InstallationBehavior->CanRequestUserInput;
    doc["requires_network_connectivity"] = u.InstallationBehavior->RequiresNetworkConnectivity;
  } else {
    // The names are kept with null, so a reader finds the same members whether or not the update
    // has a behavior.
    doc["reboot_behaviour"] = nullptr;
    doc["installation_impact"] = nullptr;
    doc["can_request_user_input"] = nullptr;
    doc["requires_network_connectivity"] = nullptr;
  }
  doc["uninstallation_impact"] =
      u.UninstallationBehavior ? Json(ImpactText(u.UninstallationBehavior->Impact)) : Json(nullptr);
  return doc;
}

// The agent's history as items, in the agent's order, stable by update key.
static std::vector<THistoryItem> AgentHistoryItems(TZarnWUA& driver) {
  platform::IUpdateSearcherPtr searcher = driver.GetUpdateSearcher();
  std::vector<platform::WuaHistoryEntry> entries = WuaCall([&] {
    int count = searcher->GetTotalHistoryCount();
    return searcher->QueryHistory(0, count);
  });
  std::vector<THistoryItem> items;
  items.reserve(entries.size());
  for (const auto& e : entries) items.push_back(HistoryItemOf(HistoryEntryJson(e)));
  entries = {};
  // Byte order of the keys, stable.
  std::stable_sort(items.begin(), items.end(),
                   [](const THistoryItem& a, const THistoryItem& b) { return a.key < b.key; });
  return items;
}

Json TZarnWUA::GetUpdateHistory() {
  platform::IUpdateSearcherPtr searcher = GetUpdateSearcher();
  std::vector<platform::WuaHistoryEntry> entries = WuaCall([&] {
    int count = searcher->GetTotalHistoryCount();
    return searcher->QueryHistory(0, count);
  });
  // Byte order of the keys, stable.
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  // Must be the same text that HistoryEntryJson stores as update_id, or the list would not be
  // sorted by what it shows.
  for (const auto& e : entries) keys.push_back(e.UpdateID + "_" + std::to_string(e.RevisionNumber));
  std::vector<uint32_t> order(entries.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  Json list = Json::array();
  for (uint32_t i : order) list.push_back(HistoryEntryJson(entries[i]));
  return list;
}

// The verdict of an update from its newest history entry and the hotfix dates.
static TLocalStatus LocalStatusOf(TZarnWUA& driver, const platform::IUpdate& update, const THistoryItem* last,
                                  const THotfixDates* hotfixes, const std::unordered_map<std::string, bool>& downloadedCache) {
  const platform::WuaUpdateData& u = update.Data();
  TLocalStatus r;
  r.key = UpdateKey(u);
  r.installed = update.IsInstalled();
  r.hidden = update.IsHidden();
  r.downloaded = update.IsDownloaded();
  // A download state cached by the scan's first pass overrides the agent's answer.
  if (auto it = downloadedCache.find(r.key); it != downloadedCache.end()) r.downloaded = it->second;
  if (r.installed) {
    r.status = "OK";
    // The newest entry gives the date only if it is a successful installation. Otherwise the first
    // KB number with a hotfix row decides, even when its date cannot be read and stays empty.
    if (last && last->installation && last->result == "Succeeded") {
      r.installDate = last->date;
    } else if (hotfixes) {
      for (const auto& kb : u.KBArticleIDs)
        if (auto it = hotfixes->find("KB" + kb); it != hotfixes->end()) {
          r.installDate = HotfixDate(it->second);
          break;
        }
    }
  } else if (r.hidden) {
    r.status = "DISCARDED";
  } else {
    // Only the newest entry counts: a failure followed by a success is no longer an ERROR.
    r.status = last && last->result == "Failed" ? "ERROR" : "PENDING";
  }
  r.present = update.IsPresent();
  r.allowed = driver.GetRules().IsAllowed(update);
  r.delayed = driver.GetParams().IsUpdateDelayed(update);
  return r;
}

// Null history or hotfixes mean the source is left out: no entries, or no fallback install date.
Json TZarnWUA::GetUpdateLocalStatus(const platform::IUpdate& update, const Json* history, const Json* hotfixes) {
  std::vector<const Json*> own;
  if (history) {
    if (!history->is_array()) throw Exception("Expected DocVariant");
    std::string key = UpdateKey(update.Data());
    for (const auto& e : *history) {
      if (!e.is_object()) throw Exception("Expected DocVariant");
      if (TextOf(e, "update_id") == key) own.push_back(&e);
    }
    // Oldest to newest, so own.back() below is the entry the verdict reads.
    std::stable_sort(own.begin(), own.end(),
                     [](const Json* a, const Json* b) { return TextOf(*a, "date") < TextOf(*b, "date"); });
  }
  THotfixDates dates;
  if (hotfixes) dates = HotfixDates(*hotfixes);
  std::optional<THistoryItem> last;
  if (!own.empty()) last = HistoryItemOf(*own.back());
  TLocalStatus r = LocalStatusOf(*this, update, last ? &*last : nullptr, hotfixes ? &dates : nullptr, propertyCache_);
  Json records = Json::array();
  for (const Json* e : own) records.push_back(*e);
  return LocalStatusJson(r, std::move(records));
}

// With an event set the text is parsed back into values; otherwise it goes to the database as it
// is, without building a document.
void TZarnWUA::SetStatusDocument(const std::string& name, const std::string& jsonText) {
  // The event takes values, not texts.
  if (onZarnDBSetParam_)
    SetStatusParam(name, ParseJson(jsonText));
  else
    GetLocalDB().SetParamJsonText(name, jsonText);
}

namespace {

// Step 9's walk. The Part walks every path; here each (record, flag, depth) is
// walked once, so dense or cyclic graphs end in polynomial time with the statuses
// the full walk gives.
class TSupersedence {
 public:
  // The records must stand in the order of the updates, because one index serves both.
  TSupersedence(TZarnWUA& driver, const std::vector<platform::IUpdatePtr>& updates, std::vector<TLocalStatus>& records)
      : driver_(driver), records_(records), installed_(updates.size()), visited_(updates.size(), 0),
        reported_(updates.size(), false), children_(updates.size()) {
    std::unordered_map<std::string, std::vector<size_t>> byUpdateId;
    for (size_t i = 0; i < updates.size(); ++i) {
      // Several revisions can share one UpdateID, so an id leads to a list of records and not to
      // one.
      byUpdateId[updates[i]->Data().UpdateID].push_back(i);
      installed_[i] = updates[i]->IsInstalled();
    }
    lists_.reserve(byUpdateId.size());
    std::unordered_map<std::string, uint32_t> listOf;
    for (auto& [id, list] : byUpdateId) {
      listOf.emplace(id, static_cast<uint32_t>(lists_.size()));
      lists_.push_back(std::move(list));
    }
    // An id the search did not return names no list.
    for (size_t i = 0; i < updates.size(); ++i)
      for (const auto& id : updates[i]->Data().SupersededUpdateIDs) {
        auto it = listOf.find(id);
        // kNone keeps the place of an id that was not found; Walk returns on it without touching a
        // record.
        children_[i].push_back(it == listOf.end() ? kNone : it->second);
      }
  }

  void Run() {
    for (size_t i = 0; i < records_.size(); ++i) {
      bool installed = installed_[i];
      // The status is read at this moment: a record an earlier walk has marked SUPERSEDED starts
      // no walk of its own unless it is installed.
      if (records_[i].status != "PENDING" && !installed) continue;
      for (uint32_t list : children_[i]) Walk(0, list, i, installed);
    }
  }

 private:
  // Each depth takes two bits of visited_, so 16 depths fill its 32 bits; a larger value would
  // need a wider type.
  static constexpr int kMaxDepth = 16;
  static constexpr uint32_t kNone = UINT32_MAX;

  void Walk(int depth, uint32_t list, size_t parent, bool flag) {
    if (depth >= kMaxDepth) {
      if (!reported_[parent]) {
        reported_[parent] = true;
        driver_.WuaStepFmt(sllInfo, "SetStatusSupersed error. More than 15 recursion levels for %",
                           records_[parent].key);
      }
      return;
    }
    if (list == kNone) return;
    for (size_t r : lists_[list]) {
      // The bit number is twice the depth, plus one when an installed update came before on this
      // path: depth 3 with the flag is bit 7, and depth 15 with it is bit 31.
      uint32_t bit = uint32_t{1} << (depth * 2 + (flag ? 1 : 0));
      bool installed = installed_[r];
      bool childFlag = flag || installed;
      if (!(visited_[r] & bit)) {
        visited_[r] |= bit;
        // An installed record keeps its status while no installed one came before it, unless it is
        // DISCARDED. Pending A supersedes installed B, which supersedes C: B stays OK, the flag
        // turns on, and C becomes SUPERSEDED.
        if (!(installed && !flag && records_[r].status != "DISCARDED")) records_[r].status = "SUPERSEDED";
        for (uint32_t child : children_[r]) Walk(depth + 1, child, r, childFlag);
      }
      // The flag also carries over to the later records of this list, even past a record already
      // visited, so the order within the list matters.
      flag = childFlag;
    }
  }

  TZarnWUA& driver_;
  std::vector<TLocalStatus>& records_;
  std::vector<char> installed_;
  std::vector<uint32_t> visited_;
  std::vector<bool> reported_;
  std::vector<std::vector<size_t>> lists_;
  // Per record, the list of each superseded id in its order.
  std::vector<std::vector<uint32_t>> children_;
};

}  // namespace

TScanCounts TZarnWUA::ScanUpdatesStatus(bool force, const TStringArray& updateIds) {
  TScanCounts counts;
  WuaStep("Scanning with windows updates rules: \r\n" + GetRules().AsJson().dump());
  const std::string& source = GetParams().scan_service;
  // Outside the try block: an exception from the download reaches the caller without passing the
  // handler below. Any other source sets force for the closing notification.
  if (source.empty() || source == "OFFLINE")
    DownloadWsusscn2Cab();
  else
    force = true;
  SetStatusParam("zarnwua.status", "SCANNING");
  NotifyServerStatus(false);
  try {
    DropCaches();
    ReleaseAgentObjects();
    const std::vector<platform::IUpdatePtr> updates = SearchUpdates();

    // Step 5: first pass, verdicts and hiding.
    for (const auto& update : updates) {
      const platform::WuaUpdateData& u = update->Data();
      propertyCache_[UpdateKey(u)] = update->IsDownloaded();
      // When not enabled, this pass only caches the download states: no counts, and no hiding by
      // the rules.
      if (!enabled_) continue;
      if (update->IsInstalled()) {
        ZarnwuaLog().Log(sllDebug, FormatStr("Already installed % : %", u.UpdateID, u.Title));
        ++counts.installed;
        continue;
      }
      // Delay and rules both have to agree, and an id list narrows the result further; an update
      // outside it is hidden, not just left out.
      bool allowed = !GetParams().IsUpdateDelayed(*update) && GetRules().IsAllowed(*update);
      if (allowed && !updateIds.empty())
        allowed = std::any_of(updateIds.begin(), updateIds.end(),
                              [&](const std::string& id) { return id.rfind(u.UpdateID, 0) == 0; });
      if (allowed) {
        if (update->IsHidden()) {
          WuaStepFmt(sllInfo, "Enable % : %", u.UpdateID, u.Title);
          WuaCall([&] { update->SetIsHidden(false); });
        }
        ++counts.pending;
      } else {
        // LocalStatusOf later turns the flags set here into DISCARDED, so this pass must come
        // before the records are built.
        if (!update->IsHidden()) {
          WuaStepFmt(sllInfo, "Disable % : %", u.UpdateID, u.Title);
          WuaCall([&] { update->SetIsHidden(true); });
        }
        ++counts.discarded;
      }
    }

    // Step 6: history, the stored one when the agent has none. Entries are held as
    // their texts: the list, and the records that embed it, are written as text.
    std::vector<THistoryItem> history;
    auto storedHistory = [&] {
      Json stored = GetStatusParam("zarnwua.update_history", Json::array());
      std::vector<THistoryItem> items;
      if (!stored.is_array()) return items;
      items.reserve(stored.size());
      for (const auto& e : stored) items.push_back(HistoryItemOf(e));
      return items;
    };
    try {
      history = AgentHistoryItems(*this);
      if (!history.empty()) {
        // Two brackets plus one comma per item: items of 10 and 20 bytes reserve 34, and the text
        // takes 33.
        size_t bytes = 2;
        for (const auto& item : history) bytes += item.text.size() + 1;
        TArrayText text;
        text.Reserve(bytes);
        for (const auto& item : history) text.Add(item.text);
        SetStatusDocument("zarnwua.update_history", text.Text());
      }
    } catch (const std::exception& e) {
      ZarnwuaLog().Log(sllWarning, FormatStr("WARNING: Unable to get windows update history: %", e.what()));
      // Also reached when storing the fresh history fails; the stored copy is then used instead.
      history.clear();
    }
    if (history.empty()) history = storedHistory();
    const std::vector<uint32_t> historyOrder = HistoryOrder(history);
    // Each key's run in historyOrder; taken by the first record of that key.
    struct TRun {
      uint32_t begin, end;
      bool taken = false;
    };
    // The keys are views into the history's key texts, so history may not change while this map is
    // in use.
    std::unordered_map<std::string_view, TRun> runs;
    for (uint32_t i = 0; i < historyOrder.size();) {
      uint32_t j = i;
      const std::string& key = history[historyOrder[i]].key;
      while (j < historyOrder.size() && history[historyOrder[j]].key == key) ++j;
      // Order entries 4, 5 and 6 with one key give the run 4 to 7; the end is exclusive.
      runs.emplace(key, TRun{i, j});
      i = j;
    }

    // Steps 7-8: documents and local status records, in search order.
    WuaStep("Merging installation history into scan results.");
    Json hotfixes = InstalledWindowsUpdates();
    THotfixDates hotfixDates = HotfixDates(hotfixes);
    TArrayText docsText;
    std::vector<TLocalStatus> records;
    records.reserve(updates.size());
    for (const auto& update : updates) {
      docsText.Add(DumpJson(UpdateToJson(*update, true, true)));
      std::string key = UpdateKey(update->Data());
      auto it = runs.find(key);
      // A repeated key gets no history: the first record took it.
      bool own = it != runs.end() && !it->second.taken;
      // end - 1 is the newest entry of the run, as HistoryOrder puts it last.
      const THistoryItem* last = own ? &history[historyOrder[it->second.end - 1]] : nullptr;
      records.push_back(LocalStatusOf(*this, *update, last, &hotfixDates, propertyCache_));
      if (own) {
        records.back().historyBegin = it->second.begin;
        records.back().historyEnd = it->second.end;
        it->second.taken = true;
      }
    }

    docsText.Fit();

    // Step 9: supersedence.
    if (GetParams().include_potentially_superseded_updates) TSupersedence(*this, updates, records).Run();

    // Step 10: final hiding.
    bool anyPending = false, anyError = false;
    // Runs after the supersedence walk, because only now are the statuses final. An ERROR record
    // is made visible as well, so GetUpdatesToInstall can pick it again.
    for (size_t i = 0; i < updates.size(); ++i) {
      const std::string& status = records[i].status;
      if (status != "SUPERSEDED" && status != "DISCARDED") {
        if (updates[i]->IsHidden()) WuaCall([&] { updates[i]->SetIsHidden(false); });
        if (status == "PENDING") anyPending = true;
        if (status == "ERROR") anyError = true;
      } else {
        if (!updates[i]->IsHidden()) WuaCall([&] { updates[i]->SetIsHidden(true); });
        records[i].allowed = false;
      }
    }

    // Step 11: the stored results.
    WuaStep("Writing status in local zarn DB");
    SetStatusParam("zarnwua.last_scan_date", DateTimeToIsoStr(UnixToDateTime(
                                                 static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0)));
    // One failed update outweighs any number of pending ones.
    SetStatusParam("zarnwua.status", anyError ? "ERROR" : anyPending ? "PENDING_UPDATES" : "OK");
    {
      // Sized first: growing a text of many MB holds the old and the new buffer at once.
      size_t bytes = 2;
      std::string one;
      for (const auto& r : records) {
        one.clear();
        // Measured without history; the loop below adds each entry's length plus its comma, so the
        // large texts are not copied just to be counted.
        AppendLocalStatusText(one, r, history, historyOrder, false);
        bytes += one.size() + 1;
        for (uint32_t i = r.historyBegin; i < r.historyEnd; ++i) bytes += history[historyOrder[i]].text.size() + 1;
      }
      TArrayText text;
      text.Reserve(bytes);
      for (const auto& r : records) AppendLocalStatusText(text.Buffer(), r, history, historyOrder);
      records = {};
      // The map goes before the history its keys point into, and both are emptied before the
      // document is stored.
      runs.clear();
      history = {};
      SetStatusDocument("zarnwua.updates_localstatus", text.Text());
    }

    // Step 12: simple list.
    Json simple = Json::object();
    std::unordered_set<std::string> simpleKeys;
    for (const auto& update : updates) {
      const platform::WuaUpdateData& u = update->Data();
      if (update->IsInstalled() && !u.KBArticleIDs.empty()) {
        simple[u.KBArticleIDs[0]] = u.Title;
        simpleKeys.insert(u.KBArticleIDs[0]);
      }
    }
    SetStatusDocument("zarnwua.updates", docsText.Text());
    docsText = {};
    for (const auto& h : hotfixes) {
      if (!h.is_object()) throw Exception("Invalid InstalledWindowsUpdates return");
      std::string id = TextOf(h, "HotFixID");
      // insert tells whether the id is new, so a hotfix does not replace an entry already in the
      // list.
      if (simpleKeys.insert(id).second) simple[id] = TextOf(h, "Description");
    }
    SetStatusParam("zarnwua.simple.list", simple);
  } catch (const std::exception& e) {
    // A scan that failed must not read "SCANNING" for ever.
    std::string text = WuaExceptionText(e);
    // Storing the failure may fail too; that second error is swallowed so the rethrow below
    // carries the first one.
    try {
      SetStatusParam("zarnwua.status", "ERROR");
      SetStatusParam("zarnwua.error_msg", text);
    } catch (const std::exception&) {
    }
    NotifyServerStatus(force);
    throw;
  }
  NotifyServerStatus(force);
  return counts;
}

}  // namespace zarn
