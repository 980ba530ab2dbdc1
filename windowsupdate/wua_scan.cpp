// The scan: search, verdict per update, hiding, history, local status records,
// supersedence and the stored documents.
#include "windowsupdate/uzarnwua.h"

#include <algorithm>
#include <unordered_map>

#include "core/names_dates.h"
#include "core/wmi.h"
#include "core/zarnutils.h"
#include "packages/uzarndb.h"
#include "platform/clock.h"

namespace zarn {

namespace {

constexpr int kSupersedeMaxDepth = 16;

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

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// "m/d/yyyy", "mm/dd/yy", ...: 1-2 digit fields, a 4-digit year or 2000 + yy.
bool ParseSlashDate(const std::string& text, bool monthFirst, int& y, int& m, int& d) {
  int parts[3];
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    size_t start = at;
    int v = 0;
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 4)
      v = v * 10 + (text[at++] - '0');
    size_t len = at - start;
    if (len == 0 || (i < 2 && len > 2) || (i == 2 && len != 2 && len != 4)) return false;
    parts[i] = i == 2 && len == 2 ? 2000 + v : v;
    if (i < 2) {
      if (at >= text.size() || text[at] != '/') return false;
      ++at;
    }
  }
  if (at != text.size()) return false;
  m = monthFirst ? parts[0] : parts[1];
  d = monthFirst ? parts[1] : parts[0];
  y = parts[2];
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int maxDay = days[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
  return d <= maxDay;
}

std::string HotfixDate(const std::string& installedOn) {
  int y, m, d;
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
    result = Json::array();
  }
  return result;
}

}  // namespace

TStringArray TZarnWUA::GetUpdateDownloadUrls(const platform::IUpdate& update) {
  TStringArray urls;
  std::function<void(const platform::WuaUpdateData&)> add = [&](const platform::WuaUpdateData& u) {
    for (const auto& url : u.DownloadUrls) urls.push_back(url);
    for (const auto& b : u.BundledUpdates) add(b);
  };
  add(update.Data());
  return urls;
}

Json TZarnWUA::UpdateToJson(const platform::IUpdate& update, bool withDownloadUrls, bool httpOnly) {
  const platform::WuaUpdateData& u = update.Data();
  std::string product, classification;
  bool haveProduct = false, haveClassification = false;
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
    for (auto& url : GetUpdateDownloadUrls(update))
      if (!httpOnly || url.rfind("http", 0) == 0) urls.push_back(std::move(url));
    if (OnOverrideDownloadUrls) {
      TStringArray overridden = urls;
      OnOverrideDownloadUrls(doc, urls, overridden);
      urls = std::move(overridden);
    }
    doc["download_urls"] = TextArray(urls);
  }
  if (u.InstallationBehavior) {
    doc["reboot_behaviour"] = RebootText(u.InstallationBehavior->RebootBehavior);
    doc["installation_impact"] = ImpactText(u.InstallationBehavior->Impact);
    doc["can_request_user_input"] = u.InstallationBehavior->CanRequestUserInput;
    doc["requires_network_connectivity"] = u.InstallationBehavior->RequiresNetworkConnectivity;
  } else {
    doc["reboot_behaviour"] = nullptr;
    doc["installation_impact"] = nullptr;
    doc["can_request_user_input"] = nullptr;
    doc["requires_network_connectivity"] = nullptr;
  }
  doc["uninstallation_impact"] =
      u.UninstallationBehavior ? Json(ImpactText(u.UninstallationBehavior->Impact)) : Json(nullptr);
  return doc;
}

Json TZarnWUA::GetUpdateHistory() {
  platform::IUpdateSearcherPtr searcher = GetUpdateSearcher();
  std::vector<platform::WuaHistoryEntry> entries = WuaCall([&] {
    int count = searcher->GetTotalHistoryCount();
    return searcher->QueryHistory(0, count);
  });
  Json list = Json::array();
  for (const auto& e : entries) {
    Json categories = Json::array();
    for (const auto& c : e.Categories) categories.push_back(c);
    list.push_back(Json{{"operation", e.Operation},
                        {"operation_label", OperationLabel(e.Operation)},
                        {"update_id", e.UpdateID + "_" + std::to_string(e.RevisionNumber)},
                        {"date", IsoOfUnixMs(e.Date)},
                        {"title", e.Title},
                        {"result_code", ResultCodeText(e.ResultCode)},
                        {"error_code", WuaHex(static_cast<uint32_t>(e.HResult)) + " " + WUErrorCodeToText(e.HResult)},
                        {"application_id", e.ClientApplicationID},
                        {"description", e.Description},
                        {"categories", std::move(categories)}});
  }
  // Byte order of the keys, stable.
  std::stable_sort(list.begin(), list.end(), [](const Json& a, const Json& b) {
    return a["update_id"].get_ref<const std::string&>() < b["update_id"].get_ref<const std::string&>();
  });
  return list;
}

Json TZarnWUA::LocalStatusOf(const platform::IUpdate& update, const std::vector<const Json*>* history,
                             const THotfixDates* hotfixes, bool takeHistory) {
  const platform::WuaUpdateData& u = update.Data();
  std::string key = UpdateKey(u);
  bool installed = update.IsInstalled();
  bool hidden = update.IsHidden();
  bool downloaded = update.IsDownloaded();
  if (auto it = propertyCache_.find(key); it != propertyCache_.end() && it->contains("IsDownloaded"))
    downloaded = (*it)["IsDownloaded"].get<bool>();
  Json records = Json::array();
  if (history)
    for (const Json* e : *history)
      // The scan owns its list and stored it already: its entries move into the records.
      records.push_back(takeHistory ? std::move(*const_cast<Json*>(e)) : *e);
  const Json* last = records.empty() ? nullptr : &records.back();
  std::string status, installDate;
  if (installed) {
    status = "OK";
    if (last && (*last)["operation"].is_number_integer() && (*last)["operation"].get<int>() == 1 && TextOf(*last, "result_code") == "Succeeded") {
      installDate = TextOf(*last, "date");
    } else if (hotfixes) {
      for (const auto& kb : u.KBArticleIDs)
        if (auto it = hotfixes->find("KB" + kb); it != hotfixes->end()) {
          installDate = HotfixDate(it->second);
          break;
        }
    }
  } else if (hidden) {
    status = "DISCARDED";
  } else {
    status = last && TextOf(*last, "result_code") == "Failed" ? "ERROR" : "PENDING";
  }
  Json doc = Json::object();
  doc["update_id"] = key;
  doc["installed"] = installed;
  doc["present"] = update.IsPresent();
  doc["hidden"] = hidden;
  doc["downloaded"] = downloaded;
  doc["allowed"] = GetRules().IsAllowed(update);
  doc["history"] = std::move(records);
  doc["delayed"] = GetParams().IsUpdateDelayed(update);
  doc["status"] = status;
  doc["install_date"] = installDate;
  return doc;
}

Json TZarnWUA::GetUpdateLocalStatus(const platform::IUpdate& update, const Json* history, const Json* hotfixes) {
  std::vector<const Json*> own;
  if (history) {
    if (!history->is_array()) throw Exception("Expected DocVariant");
    std::string key = UpdateKey(update.Data());
    for (const auto& e : *history) {
      if (!e.is_object()) throw Exception("Expected DocVariant");
      if (TextOf(e, "update_id") == key) own.push_back(&e);
    }
    std::stable_sort(own.begin(), own.end(),
                     [](const Json* a, const Json* b) { return TextOf(*a, "date") < TextOf(*b, "date"); });
  }
  THotfixDates dates;
  if (hotfixes) dates = HotfixDates(*hotfixes);
  return LocalStatusOf(update, history ? &own : nullptr, hotfixes ? &dates : nullptr);
}

TScanCounts TZarnWUA::ScanUpdatesStatus(bool force, const TStringArray& updateIds) {
  TScanCounts counts;
  WuaStep("Scanning with windows updates rules: \r\n" + GetRules().AsJson().dump());
  const std::string& source = GetParams().scan_service;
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
      std::string key = UpdateKey(u);
      propertyCache_[key]["IsDownloaded"] = update->IsDownloaded();
      if (!enabled_) continue;
      if (update->IsInstalled()) {
        ZarnwuaLog().Log(sllDebug, FormatStr("Already installed % : %", u.UpdateID, u.Title));
        ++counts.installed;
        continue;
      }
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
        if (!update->IsHidden()) {
          WuaStepFmt(sllInfo, "Disable % : %", u.UpdateID, u.Title);
          WuaCall([&] { update->SetIsHidden(true); });
        }
        ++counts.discarded;
      }
    }

    // Step 6: history, the stored one when the agent has none.
    Json history;
    try {
      history = GetUpdateHistory();
      if (!history.empty())
        SetStatusParam("zarnwua.update_history", history);
      else
        history = GetStatusParam("zarnwua.update_history", Json::array());
    } catch (const std::exception& e) {
      ZarnwuaLog().Log(sllWarning, FormatStr("WARNING: Unable to get windows update history: %", e.what()));
      history = GetStatusParam("zarnwua.update_history", Json::array());
    }
    if (!history.is_array()) history = Json::array();
    std::unordered_map<std::string, std::vector<const Json*>> historyByKey;
    for (const auto& e : history) {
      if (!e.is_object()) throw Exception("Expected DocVariant");
      historyByKey[TextOf(e, "update_id")].push_back(&e);
    }
    for (auto& [k, list] : historyByKey)
      std::stable_sort(list.begin(), list.end(),
                       [](const Json* a, const Json* b) { return TextOf(*a, "date") < TextOf(*b, "date"); });

    // Steps 7-8: documents and local status records, in search order.
    WuaStep("Merging installation history into scan results.");
    Json hotfixes = InstalledWindowsUpdates();
    THotfixDates hotfixDates = HotfixDates(hotfixes);
    std::vector<Json> docs, records;
    docs.reserve(updates.size());
    records.reserve(updates.size());
    static const std::vector<const Json*> noHistory;
    for (const auto& update : updates) {
      docs.push_back(UpdateToJson(*update, true, true));
      auto it = historyByKey.find(UpdateKey(update->Data()));
      records.push_back(
          LocalStatusOf(*update, it == historyByKey.end() ? &noHistory : &it->second, &hotfixDates, true));
      if (it != historyByKey.end()) it->second.clear();  // moved: a repeated key gets none
    }

    // Step 9: supersedence. Each (record, flag, depth) is walked once, so dense or
    // cyclic graphs end in polynomial time with the statuses the full walk gives.
    if (GetParams().include_potentially_superseded_updates) {
      std::unordered_map<std::string, std::vector<size_t>> byUpdateId;
      for (size_t i = 0; i < updates.size(); ++i) byUpdateId[updates[i]->Data().UpdateID].push_back(i);
      std::vector<uint32_t> visited(updates.size(), 0);
      std::vector<bool> reported(updates.size(), false);
      std::function<void(int, const std::string&, size_t, bool)> supersede = [&](int depth, const std::string& id,
                                                                                 size_t parent, bool flag) {
        if (depth >= kSupersedeMaxDepth) {
          if (!reported[parent]) {
            reported[parent] = true;
            WuaStepFmt(sllInfo, "SetStatusSupersed error. More than 15 recursion levels for %",
                       TextOf(records[parent], "update_id"));
          }
          return;
        }
        auto it = byUpdateId.find(id);
        if (it == byUpdateId.end()) return;
        for (size_t r : it->second) {
          uint32_t bit = uint32_t{1} << (depth * 2 + (flag ? 1 : 0));
          bool installed = updates[r]->IsInstalled();
          bool childFlag = flag || installed;
          if (!(visited[r] & bit)) {
            visited[r] |= bit;
            if (!(installed && !flag && TextOf(records[r], "status") != "DISCARDED"))
              records[r]["status"] = "SUPERSEDED";
            for (const auto& child : updates[r]->Data().SupersededUpdateIDs) supersede(depth + 1, child, r, childFlag);
          }
          flag = childFlag;
        }
      };
      for (size_t i = 0; i < updates.size(); ++i) {
        bool installed = updates[i]->IsInstalled();
        if (TextOf(records[i], "status") != "PENDING" && !installed) continue;
        for (const auto& id : updates[i]->Data().SupersededUpdateIDs) supersede(0, id, i, installed);
      }
    }

    // Step 10: final hiding.
    bool anyPending = false, anyError = false;
    for (size_t i = 0; i < updates.size(); ++i) {
      std::string status = TextOf(records[i], "status");
      if (status != "SUPERSEDED" && status != "DISCARDED") {
        if (updates[i]->IsHidden()) WuaCall([&] { updates[i]->SetIsHidden(false); });
        if (status == "PENDING") anyPending = true;
        if (status == "ERROR") anyError = true;
      } else {
        if (!updates[i]->IsHidden()) WuaCall([&] { updates[i]->SetIsHidden(true); });
        records[i]["allowed"] = false;
      }
    }

    // Step 11: the stored results.
    WuaStep("Writing status in local zarn DB");
    SetStatusParam("zarnwua.last_scan_date", DateTimeToIsoStr(UnixToDateTime(
                                                 static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0)));
    SetStatusParam("zarnwua.status", anyError ? "ERROR" : anyPending ? "PENDING_UPDATES" : "OK");
    Json recordArray = Json::array(), docArray = Json::array();
    for (auto& r : records) recordArray.push_back(std::move(r));
    SetStatusParam("zarnwua.updates_localstatus", recordArray);

    // Step 12: simple list.
    Json simple = Json::object();
    for (size_t i = 0; i < updates.size(); ++i)
      if (updates[i]->IsInstalled() && !docs[i]["kbids"].empty())
        simple[docs[i]["kbids"][0].get<std::string>()] = docs[i]["title"];
    for (auto& d : docs) docArray.push_back(std::move(d));
    SetStatusParam("zarnwua.updates", docArray);
    for (const auto& h : hotfixes) {
      if (!h.is_object()) throw Exception("Invalid InstalledWindowsUpdates return");
      std::string id = TextOf(h, "HotFixID");
      if (!simple.contains(id)) simple[id] = TextOf(h, "Description");
    }
    SetStatusParam("zarnwua.simple.list", simple);
  } catch (const std::exception& e) {
    // A scan that failed must not read "SCANNING" for ever.
    std::string text = WuaExceptionText(e);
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
