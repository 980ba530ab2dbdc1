// TZarnWUAParams, TZarnWUARules and the service context.
#include "windowsupdate/uzarnwua.h"

#include <filesystem>

#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "packages/uzarndb.h"
#include "platform/background_process.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/ascii_text.h"

namespace zarn {

namespace {

// Used by filter() when no filter is set.
constexpr const char* kDefaultFilter = "Type='Software' or Type='Driver'";
constexpr const char* kWuauserv = "wuauserv";

// The member whose name matches without ASCII case; nullptr when none.
const Json* MemberNoCase(const Json& obj, const std::string& name) {
  // Returns a pointer into obj, valid only while obj lives and isn't changed. When two keys differ
  // only by case, the first in iteration order wins.
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (platform::SameAsciiNoCase(it.key(), name)) return &*it;
  return nullptr;
}

// Exact comparison, case included: "kb5001234" in a rule list doesn't match "KB5001234".
bool Holds(const TStringArray& list, const std::string& text) {
  for (const auto& item : list)
    if (item == text) return true;
  return false;
}

// Array items as texts: strings as they are, other scalars as their JSON text.
TStringArray ItemsAsTexts(const Json& array) {
  TStringArray out;
  for (const auto& item : array) {
    // Numbers become their digits, so 5001234 and "5001234" give the same rule. Nulls, arrays and
    // objects are dropped; null needs its own test because it counts as primitive.
    if (item.is_string())
      out.push_back(item.get<std::string>());
    else if (item.is_primitive() && !item.is_null())
      out.push_back(item.dump());
  }
  return out;
}

// "a,b,,c" -> a, b, c; blanks kept.
TStringArray SplitList(const std::string& text) {
  TStringArray out;
  size_t start = 0;
  // The bound is <= and the last part ends at size(), which moves start to size()+1 and ends the
  // loop. For "a,,b": "a" is kept, start 2 finds a comma at 2 and adds nothing, start 3 gives "b",
  // then start 5 stops. Empty text gives an empty list.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Ties a key name to the member that holds its list, so load, merge and publish each need a single
// loop. A new list has to be added to both tables below, or it will be read but not published, or
// the reverse.
struct ListField {
  const char* name;
  TStringArray TZarnWUARules::*member;
};
// Ini and merge order.
constexpr ListField kRuleLists[] = {
    {"allowed_classifications", &TZarnWUARules::allowed_classifications},
    {"allowed_kbs", &TZarnWUARules::allowed_kbs},
    {"allowed_products", &TZarnWUARules::allowed_products},
    {"allowed_severities", &TZarnWUARules::allowed_severities},
    {"allowed_updates", &TZarnWUARules::allowed_updates},
    {"forbidden_kbs", &TZarnWUARules::forbidden_kbs},
    {"forbidden_updates", &TZarnWUARules::forbidden_updates},
};
// Published order.
constexpr ListField kRuleListsPublished[] = {
    {"allowed_products", &TZarnWUARules::allowed_products},
    {"allowed_classifications", &TZarnWUARules::allowed_classifications},
    {"allowed_severities", &TZarnWUARules::allowed_severities},
    {"allowed_updates", &TZarnWUARules::allowed_updates},
    {"forbidden_updates", &TZarnWUARules::forbidden_updates},
    {"allowed_kbs", &TZarnWUARules::allowed_kbs},
    {"forbidden_kbs", &TZarnWUARules::forbidden_kbs},
};

// Truth value of a JSON value: booleans, non-zero numbers, "true"/"1" texts.
bool JsonTruth(const Json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  // Other texts, "yes" included, are false, and so are null, arrays and objects.
  if (v.is_string()) {
    std::string t = v.get<std::string>();
    return platform::SameAsciiNoCase(t, "true") || t == "1";
  }
  return false;
}

Json ArrayOf(const TStringArray& list) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

}  // namespace

// ---- TZarnWUAParams

TZarnWUAParams::TZarnWUAParams() = default;

// Fills the default in on first use, which is why this and AsJson aren't const. A filter loaded
// later as "" brings the default back.
const std::string& TZarnWUAParams::filter() {
  if (filter_.empty()) filter_ = kDefaultFilter;
  return filter_;
}

// A missing section leaves the object untouched and skips CheckDefaults. An existing section
// resets each field read here: a key that isn't there gets the default given on its line, not its
// earlier value.
void TZarnWUAParams::LoadFromIniFile(const std::string& fileName, const std::string& section) {
  TJynInifiles ini(fileName);
  if (!ini.SectionExists(section)) return;
  filter_ = ini.ReadString(section, "filter", "");
  download_scheduling = ini.ReadString(section, "download_scheduling", "");
  install_scheduling = ini.ReadString(section, "install_scheduling", "");
  install_delay = ini.ReadString(section, "install_delay", "");
  postboot_delay = ini.ReadString(section, "postboot_delay", "10m");
  user_locale = ini.ReadInteger(section, "user_locale", 1033);
  scan_service = ini.ReadString(section, "scan_service", "");
  wsus_server = ini.ReadString(section, "wsus_server", "");
  proxy_cmd = ini.ReadString(section, "proxy_cmd", "");
  direct_download = ini.ReadBool(section, "direct_download", false);
  use_downloader = ini.ReadBool(section, "use_downloader", false);
  default_allow = ini.ReadBool(section, "default_allow", false);
  include_potentially_superseded_updates = ini.ReadBool(section, "include_potentially_superseded_updates", false);
  CheckDefaults();
}

// Lays the document over the current values: fields without a key keep theirs. False is returned
// only when the text isn't a JSON object, before anything is changed. CheckDefaults isn't run
// here, so callers do it themselves.
bool TZarnWUAParams::LoadFromJsonText(const std::string& text) {
  std::optional<Json> doc = TryParseJson(text);
  if (!doc || !doc->is_object()) return false;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    const std::string& key = it.key();
    const Json& v = *it;
    // Returns whether the key is this field's, not whether it was stored. A known key with a value
    // of the wrong type is thus consumed and ignored, and the field keeps its value. The boolean
    // helper follows the same rule.
    auto text = [&](const char* name, std::string& field) {
      if (!platform::SameAsciiNoCase(key, name)) return false;
      if (v.is_string()) field = v.get<std::string>();
      return true;
    };
    auto boolean = [&](const char* name, bool& field) {
      if (!platform::SameAsciiNoCase(key, name)) return false;
      if (v.is_boolean()) field = v.get<bool>();
      return true;
    };
    // The || chain stops at the first helper that recognises the key, so one key sets at most one
    // field.
    if (text("filter", filter_) || text("download_scheduling", download_scheduling) ||
        text("install_scheduling", install_scheduling) || text("install_delay", install_delay) ||
        text("postboot_delay", postboot_delay) || text("scan_service", scan_service) ||
        text("wsus_server", wsus_server) || text("proxy_cmd", proxy_cmd) ||
        boolean("direct_download", direct_download) || boolean("use_downloader", use_downloader) ||
        boolean("default_allow", default_allow) ||
        boolean("include_potentially_superseded_updates", include_potentially_superseded_updates))
      continue;
    if (platform::SameAsciiNoCase(key, "user_locale") && v.is_number_integer()) {
      int64_t n = v.get<int64_t>();
      // Guards the narrowing cast: 3000000000 is ignored instead of wrapping to a negative locale.
      if (n >= INT32_MIN && n <= INT32_MAX) user_locale = static_cast<int32_t>(n);
    }
  }
  return true;
}

void TZarnWUAParams::LoadFromLocalDB(IZarnLocalDB& db) {
  std::string text = db.GetParam("zarnwua_params", "");
  if (!text.empty() && !LoadFromJsonText(text))
    ZarnwuaLog().Log(sllWarning, "zarnwua_params is not a JSON object, ignored");
  // Runs even when the stored text is empty or was refused, so scan_service is never left empty
  // after this call.
  CheckDefaults();
}

// Fills gaps and enforces the combinations a source needs. WU drops any WSUS server; WSUS gets the
// local proxy address and command where none is given, and its two download flags are forced
// whatever was configured. Other sources keep their flags and proxy command. Running it twice
// changes nothing more.
void TZarnWUAParams::CheckDefaults() {
  if (scan_service.empty()) scan_service = "OFFLINE";
  if (scan_service == "WU") wsus_server.clear();
  if (scan_service != "WSUS") return;
  if (wsus_server.empty()) wsus_server = "http://127.0.0.1:8098";
  // The proxy is this same executable running proxylocal.py. Each path is quoted so that blanks in
  // it don't break it into several arguments.
  if (proxy_cmd.empty())
    proxy_cmd = "\"" + platform::ExecutablePath() + "\" \"" + JoinPath({ZarnBaseDir(), "zarnwua", "proxylocal.py"}) +
                "\"";
  use_downloader = true;
  direct_download = false;
}

// True while the update's last deployment change plus install_delay is still in the future. The
// delay is in seconds and the times in milliseconds: 86400 seconds add 86400000. At the exact end
// of the delay the update is no longer held back.
bool TZarnWUAParams::IsUpdateDelayed(const platform::IUpdate& update) {
  if (install_delay.empty()) return false;
  int64_t seconds = 0;
  try {
    seconds = DurationToSeconds(install_delay);
  } catch (const std::exception& e) {
    ZarnwuaLog().Log(sllError, FormatStr("Bad time install_delay: % %", install_delay, e.what()));
    // A delay that can't be read holds the update back, instead of letting it through as if no
    // delay were set.
    return true;
  }
  // LastDeploymentChangeTime is UTC, so is the clock's wall time.
  return platform::CurrentClock().UnixMs() < update.Data().LastDeploymentChangeTime + seconds * 1000;
}

// Goes through filter(), so the published filter is the one a search would use, default included.
Json TZarnWUAParams::AsJson() {
  return Json{{"filter", filter()},
              {"download_scheduling", download_scheduling},
              {"install_scheduling", install_scheduling},
              {"install_delay", install_delay},
              {"postboot_delay", postboot_delay},
              {"user_locale", user_locale},
              {"scan_service", scan_service},
              {"wsus_server", wsus_server},
              {"proxy_cmd", proxy_cmd},
              {"direct_download", direct_download},
              {"use_downloader", use_downloader},
              {"default_allow", default_allow},
              {"include_potentially_superseded_updates", include_potentially_superseded_updates}};
}

// ---- TZarnWUARules

void TZarnWUARules::LoadFromIniFile(const std::string& fileName, const std::string& section) {
  TJynInifiles ini(fileName);
  // Each list is replaced, and a key that isn't in the section empties its list. Use the merge
  // methods to add to existing rules.
  for (const auto& f : kRuleLists) this->*f.member = SplitList(ini.ReadString(section, f.name, ""));
  default_allow = ini.ReadBool(section, "default_allow", false);
  include_potentially_superseded_updates = ini.ReadBool(section, "include_potentially_superseded_updates", false);
}

// Adds a document to the current rules. Lists grow without duplicates and keep their order: a, b
// merged with b, c gives a, b, c. The two flags are overwritten when present, so the last document
// merged decides them. The type test comes before any change, so a refused document leaves the
// rules as they were.
void TZarnWUARules::MergeFromDoc(const Json& doc) {
  if (!doc.is_object()) throw Exception("Expected a dict doc variant");
  for (const auto& f : kRuleLists) {
    const Json* v = MemberNoCase(doc, f.name);
    if (!v || !v->is_array()) continue;
    TStringArray& list = this->*f.member;
    for (auto& item : ItemsAsTexts(*v))
      if (!Holds(list, item)) list.push_back(std::move(item));
  }
  // Any JSON type is accepted here, and null means false; LoadFromJsonText takes only real
  // booleans.
  if (const Json* v = MemberNoCase(doc, "default_allow")) default_allow = JsonTruth(*v);
  if (const Json* v = MemberNoCase(doc, "include_potentially_superseded_updates"))
    include_potentially_superseded_updates = JsonTruth(*v);
}

void TZarnWUARules::MergeFromJsonFile(const std::string& fileName) {
  try {
    std::string text = FileToString(fileName);
    std::optional<Json> doc = TryParseJson(text);
    // Unparsable text becomes a null value, which MergeFromDoc refuses; the catch below then logs
    // it like an unreadable file and the rules stay unchanged.
    MergeFromDoc(doc ? *doc : Json());
  } catch (const std::exception& e) {
    ZarnwuaLog().Log(sllError, FormatStr("Unable to load rules from file %, rules ignored. %", fileName, e.what()));
  }
}

// Unlike the merge, a list present in the text replaces the current one. Lists that are missing or
// aren't arrays stay as they are.
bool TZarnWUARules::LoadFromJsonText(const std::string& text) {
  std::optional<Json> doc = TryParseJson(text);
  if (!doc || !doc->is_object()) return false;
  for (const auto& f : kRuleLists)
    if (const Json* v = MemberNoCase(*doc, f.name); v && v->is_array()) this->*f.member = ItemsAsTexts(*v);
  if (const Json* v = MemberNoCase(*doc, "default_allow"); v && v->is_boolean()) default_allow = v->get<bool>();
  if (const Json* v = MemberNoCase(*doc, "include_potentially_superseded_updates"); v && v->is_boolean())
    include_potentially_superseded_updates = v->get<bool>();
  return true;
}

void TZarnWUARules::LoadFromLocalDB(IZarnLocalDB& db) {
  std::string text = db.GetParam("zarnwua_rules", "");
  if (!text.empty() && !LoadFromJsonText(text))
    ZarnwuaLog().Log(sllWarning, "zarnwua_rules is not a JSON object, ignored");
}

bool TZarnWUARules::IsAllowed(const platform::IUpdate& update) const { return IsAllowed(update.Data()); }

// The first test that matches decides: forbidden updates, KB lists, allowed updates, product,
// severity, classification, then default_allow. An allow list only grants: an update missing from
// it isn't refused but goes on to the next test.
bool TZarnWUARules::IsAllowed(const platform::WuaUpdateData& u) const {
  std::string id = UpdateKey(u);
  // An entry can forbid by the UpdateKey text or by the bare UpdateID; allowed_updates is matched
  // by the UpdateKey text alone.
  if (Holds(forbidden_updates, id) || Holds(forbidden_updates, u.UpdateID)) return false;
  if (!forbidden_kbs.empty() || !allowed_kbs.empty())
    for (const auto& kb : u.KBArticleIDs) {
      // List entries carry the "KB" prefix while the article ids get it here: "5001234" is looked
      // up as "KB5001234". For one article, forbidden is tested before allowed.
      std::string text = "KB" + kb;
      if (Holds(forbidden_kbs, text)) return false;
      if (Holds(allowed_kbs, text)) return true;
    }
  if (Holds(allowed_updates, id)) return true;
  if (!allowed_products.empty())
    for (const auto& c : u.Categories)
      if (c.Type == "Product") {
        if (Holds(allowed_products, c.Name)) return true;
        // Only the first Product category is looked at; when it isn't allowed, the later tests
        // decide.
        break;
      }
  if (!allowed_severities.empty() && Holds(allowed_severities, u.MsrcSeverity)) return true;
  if (!allowed_classifications.empty())
    for (const auto& c : u.Categories)
      if (c.Type == "UpdateClassification" && Holds(allowed_classifications, c.Name)) return true;
  // Reached when no list has decided.
  return default_allow;
}

Json TZarnWUARules::AsJson() const {
  Json doc = Json::object();
  for (const auto& f : kRuleListsPublished) doc[f.name] = ArrayOf(this->*f.member);
  doc["default_allow"] = default_allow;
  doc["include_potentially_superseded_updates"] = include_potentially_superseded_updates;
  return doc;
}

// Accepts a relative path: no leading separator, no colon (so no drive letter), no double
// backslash and no ".." component. It only looks at the text and never touches the disk.
bool IsSafePackageUuid(const std::string& uuid) {
  if (uuid.empty() || uuid[0] == '/' || uuid[0] == '\\') return false;
  if (uuid.find(':') != std::string::npos || uuid.find("\\\\") != std::string::npos) return false;
  size_t start = 0;
  while (start <= uuid.size()) {
    size_t end = uuid.find_first_of("/\\", start);
    if (end == std::string::npos) end = uuid.size();
    // Compares whole components, so "a/../b" is refused while "a/b..c" passes. A trailing
    // separator yields an empty last component, which is accepted.
    if (uuid.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

// ---- Service context

void InitWuaServCtx(TEnsureWuaServRunningCtx& ctx) {
  // Resets the whole context, ProxyCmd included, so set the command after this call. If the start
  // type can't be read, SavedStartType keeps its initial value.
  ctx = TEnsureWuaServRunningCtx{};
  int startType = 0;
  if (GetServiceStartType("", kWuauserv, startType)) ctx.SavedStartType = startType;
  ctx.SavedState = GetServiceStatus("", kWuauserv);
}

// Starts the proxy, when a command is given, and then the Windows Update service, noting in ctx
// what RestoreWuaServ has to undo. A proxy that fails to start is logged and kept in ProxyError,
// but the service is still started.
void EnsureWuaServRunning(TEnsureWuaServRunningCtx& ctx) {
  if (!ctx.ProxyCmd.empty()) {
    uint32_t pid = 0;
    ctx.ProxyError = platform::StartBackgroundProcess(platform::SplitCommandLine(ctx.ProxyCmd), pid);
    if (ctx.ProxyError != 0) {
      ZarnwuaLog().Log(sllError, FormatStr("Unable to start zarnwua local proxy %: %", ctx.ProxyCmd, ctx.ProxyError));
    } else {
      ctx.ProxyPid = pid;
      ZarnwuaLog().Log(sllInfo, FormatStr("zarnwua local proxy % started. PID %", ctx.ProxyCmd, pid));
    }
  }
  // Read again because the service may have changed since InitWuaServCtx; restore relies on the
  // state just before the start.
  ctx.SavedState = GetServiceStatus("", kWuauserv);
  if (ctx.SavedState == 0) return;
  int startType = 0;
  if (!GetServiceStartType("", kWuauserv, startType)) return;
  ctx.SavedStartType = startType;
  // 3 is the Windows start type "manual", which lets a disabled service be started. If it can't be
  // set, ServiceChanged stays false and restore leaves the service alone.
  if (!SetServiceStartType("", kWuauserv, 3)) return;
  // The start type is changed from here on: restore must put it back even when the start fails.
  ctx.ServiceChanged = true;
  StartServiceAndWait("", kWuauserv);
}

// Undoes EnsureWuaServRunning. ServiceChanged and ProxyPid are cleared as they are handled, so a
// second call does nothing.
void RestoreWuaServ(TEnsureWuaServRunningCtx& ctx) {
  if (ctx.ServiceChanged) {
    SetServiceStartType("", kWuauserv, ctx.SavedStartType);
    // 4 is the Windows state "running": a service that ran before is left running, one that was
    // stopped is stopped again.
    if (ctx.SavedState != 4) StopServiceAndWait("", kWuauserv);
    ctx.ServiceChanged = false;
  }
  // Independent of the service part, since EnsureWuaServRunning can return early with the proxy
  // already started.
  if (ctx.ProxyPid != 0) {
    platform::EndBackgroundProcess(ctx.ProxyPid, 30000);
    ctx.ProxyPid = 0;
  }
}

}  // namespace zarn
