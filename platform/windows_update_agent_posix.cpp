#include "platform/windows_update_agent.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "core/json_reader.h"
#include "platform/cabinet.h"
#include "platform/clock.h"
#include "platform/in_process_tools.h"
#include "platform/registry.h"
#include "platform/process_info.h"

namespace zarn::platform {

namespace {

using J = nlohmann::ordered_json;

std::string Hex8(uint32_t code) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", code);
  return buf;
}

// The reason ends up in Detail(); the exception's message shows only the code.
[[noreturn]] void InvalidFile(const std::string& why) { throw EWuaError(WU_E_INVALID_FILE, why); }

// ---- Dates: "YYYY-MM-DDThh:mm:ss[.fff][Z]", UTC

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March so that a leap day comes last; January and February belong to the
  // year before. 1970-01-01 becomes year 1969: era 4, year-of-era 369, day-of-year 306, so day
  // 135080 of the era, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  // Rounds down for negative years as well, because integer division alone would round towards
  // zero.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Accepts a date alone (midnight) or a date with a full time. unixMs is written only on success,
// so a caller's default survives a text that does not parse.
bool ParseIsoUtc(const std::string& s, int64_t& unixMs) {
  auto num = [&](size_t at, size_t len, int& v) {
    if (at + len > s.size()) return false;
    v = 0;
    for (size_t i = at; i < at + len; ++i) {
      if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h = 0, mi = 0, se = 0;
  // num checks its own bounds, but the separators are indexed directly, so the size test must stay
  // ahead of them.
  if (!num(0, 4, y) || s.size() < 10 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d))
    return false;
  size_t at = 10;
  if (s.size() > 10) {
    if ((s[10] != 'T' && s[10] != ' ') || !num(11, 2, h) || s.size() < 19 || s[13] != ':' || !num(14, 2, mi) ||
        s[16] != ':' || !num(17, 2, se))
      return false;
    at = 19;
    // The fraction is skipped, not kept: a parsed time has whole seconds.
    if (at < s.size() && s[at] == '.') {
      ++at;
      while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) ++at;
    }
    if (at < s.size() && s[at] == 'Z') ++at;
  }
  // Anything left after the optional Z fails the parse. Second 60 is let through for leap seconds
  // and counts as the first second of the next minute.
  if (at != s.size() || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  unixMs = ((DaysFromCivil(y, mo, d) * 24 + h) * 60 + mi) * 60000 + int64_t{se} * 1000;
  return true;
}

// ---- Catalogue records

const J* Member(const J& obj, const char* name) {
  auto it = obj.find(name);
  return it == obj.end() || it->is_null() ? nullptr : &*it;
}

// Absent gives an empty text, but a value of the wrong type rejects the whole catalogue; the other
// typed readers follow the same rule.
std::string Text(const J& obj, const char* name) {
  const J* v = Member(obj, name);
  if (!v) return {};
  if (!v->is_string()) InvalidFile(std::string(name) + " is not a text");
  return v->get<std::string>();
}

int64_t Integer(const J& obj, const char* name, int64_t def = 0) {
  const J* v = Member(obj, name);
  if (!v) return def;
  if (!v->is_number_integer()) InvalidFile(std::string(name) + " is not an integer");
  return v->get<int64_t>();
}

bool Boolean(const J& obj, const char* name) {
  const J* v = Member(obj, name);
  if (!v) return false;
  if (!v->is_boolean()) InvalidFile(std::string(name) + " is not a boolean");
  return v->get<bool>();
}

std::vector<std::string> Texts(const J& obj, const char* name) {
  std::vector<std::string> out;
  const J* v = Member(obj, name);
  if (!v) return out;
  if (!v->is_array()) InvalidFile(std::string(name) + " is not an array");
  for (const auto& item : *v) {
    // Integers are taken as well as texts, so a KB number may be written 5001234 or "5001234";
    // both become the same string.
    if (item.is_string())
      out.push_back(item.get<std::string>());
    else if (item.is_number_integer())
      out.push_back(std::to_string(item.get<int64_t>()));
    else
      InvalidFile(std::string(name) + " holds a value that is not a text");
  }
  return out;
}

std::optional<WuaBehavior> Behavior(const J& obj, const char* name) {
  const J* v = Member(obj, name);
  // Absent stays nullopt, which callers can tell from an empty object, whose fields all read as 0
  // or false.
  if (!v) return std::nullopt;
  if (!v->is_object()) InvalidFile(std::string(name) + " is not an object");
  WuaBehavior b;
  b.RebootBehavior = static_cast<int>(Integer(*v, "RebootBehavior"));
  b.Impact = static_cast<int>(Integer(*v, "Impact"));
  b.CanRequestUserInput = Boolean(*v, "CanRequestUserInput");
  b.RequiresNetworkConnectivity = Boolean(*v, "RequiresNetworkConnectivity");
  return b;
}

// Builds one update from its JSON and calls itself for bundled ones. The first bad member throws,
// so no partly filled record reaches the caller.
WuaUpdateData Record(const J& r, int depth) {
  if (!r.is_object()) InvalidFile("an update record is not an object");
  WuaUpdateData u;
  u.UpdateID = Text(r, "UpdateID");
  // The ID is required because it is half of the key under which the update's flags are stored.
  if (u.UpdateID.empty()) InvalidFile("an update record has no UpdateID");
  // The revision defaults to 1, not 0, and is the other half of that key.
  u.RevisionNumber = static_cast<int32_t>(Integer(r, "RevisionNumber", 1));
  u.Title = Text(r, "Title");
  u.Description = Text(r, "Description");
  std::string type = Text(r, "Type");
  // A missing Type means software. 0 serves only as the mark for an unknown text and is rejected
  // on the next line.
  u.Type = type.empty() || type == "Software" ? 1 : type == "Driver" ? 2 : 0;
  if (u.Type == 0) InvalidFile("unknown Type " + type);
  u.Languages = Texts(r, "Languages");
  u.KBArticleIDs = Texts(r, "KBArticleIDs");
  u.SupersededUpdateIDs = Texts(r, "SupersededUpdateIDs");
  u.SecurityBulletinIDs = Texts(r, "SecurityBulletinIDs");
  u.CveIDs = Texts(r, "CveIDs");
  u.MsrcSeverity = Text(r, "MsrcSeverity");
  // Without a date the time stays 0; a date that is present but malformed is an error.
  if (std::string date = Text(r, "LastDeploymentChangeTime"); !date.empty())
    if (!ParseIsoUtc(date, u.LastDeploymentChangeTime)) InvalidFile("bad date " + date);
  if (const J* cats = Member(r, "Categories")) {
    if (!cats->is_array()) InvalidFile("Categories is not an array");
    for (const auto& c : *cats) {
      if (!c.is_object()) InvalidFile("a category is not an object");
      u.Categories.push_back({Text(c, "Name"), Text(c, "Type")});
    }
  }
  u.MinDownloadSize = Integer(r, "MinDownloadSize");
  u.MaxDownloadSize = Integer(r, "MaxDownloadSize");
  u.IsMandatory = Boolean(r, "IsMandatory");
  u.IsBeta = Boolean(r, "IsBeta");
  u.IsUninstallable = Boolean(r, "IsUninstallable");
  u.UninstallationNotes = Text(r, "UninstallationNotes");
  u.SupportUrl = Text(r, "SupportUrl");
  u.ReleaseNotes = Text(r, "ReleaseNotes");
  u.InstallationBehavior = Behavior(r, "InstallationBehavior");
  u.UninstallationBehavior = Behavior(r, "UninstallationBehavior");
  if (const J* contents = Member(r, "DownloadContents")) {
    if (!contents->is_array()) InvalidFile("DownloadContents is not an array");
    for (const auto& c : *contents) {
      if (c.is_string())
        u.DownloadUrls.push_back(c.get<std::string>());
      else if (c.is_object())
        u.DownloadUrls.push_back(Text(c, "DownloadUrl"));
      else
        InvalidFile("a download content is neither a text nor an object");
    }
  }
  if (const J* bundled = Member(r, "BundledUpdates")) {
    if (!bundled->is_array()) InvalidFile("BundledUpdates is not an array");
    // Top-level records have depth 0, so records may sit at depths 0 to 4, but one at depth 4 may
    // not carry the member at all, not even as an empty array. The limit bounds the recursion.
    if (depth >= 4) InvalidFile("BundledUpdates nested too deep");
    for (const auto& b : *bundled) u.BundledUpdates.push_back(Record(b, depth + 1));
  }
  return u;
}

std::vector<WuaUpdateData> Catalogue(const J& doc) {
  if (!doc.is_array()) InvalidFile("the catalogue is not an array");
  std::vector<WuaUpdateData> out;
  out.reserve(doc.size());
  for (const auto& r : doc) out.push_back(Record(r, 0));
  return out;
}

// Identifies an update in the flags and in the scenario's install_codes: ID "abc" with revision 2
// gives "abc_2". Two revisions of one update therefore have separate flags.
std::string KeyOf(const WuaUpdateData& u) { return u.UpdateID + "_" + std::to_string(u.RevisionNumber); }

// ---- State of the stand-in, shared by every session of the process

struct Flags {
  bool installed = false, hidden = false, downloaded = false, present = false;
  // Lets Save compare the whole flag map with the one that was loaded.
  bool operator==(const Flags&) const = default;
};

std::string IsoOfMs(int64_t ms) {
  // Rounds down so that times before 1970 fall on the right day: -1 ms gives day -1, with 86399
  // seconds left, which prints as 1969-12-31T23:59:59Z.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = (ms - days * 86400000) / 1000;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  // Reverses DaysFromCivil, again with years that start in March. Day 0 gives z 719468, era 4, doe
  // 135080, yoe 369, doy 306 and mp 10, hence month 1, day 1 of 1969 + 1.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  unsigned doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  char buf[40];
  // January and February were counted with the previous year, so the year is raised by one for
  // them here.
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(y + (m <= 2)), m, d,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return buf;
}

// Reads leniently, unlike the catalogue: a member that is missing or has the wrong type takes its
// default and the entry is kept.
WuaHistoryEntry HistoryEntryOf(const J& h) {
  WuaHistoryEntry e;
  // contains has to come first, since indexing a const JSON object with a missing key is
  // undefined.
  auto num = [&](const char* n) { return h.contains(n) && h[n].is_number_integer() ? h[n].get<int64_t>() : 0; };
  auto txt = [&](const char* n) { return h.contains(n) && h[n].is_string() ? h[n].get<std::string>() : std::string(); };
  e.Operation = static_cast<int>(num("Operation"));
  e.ResultCode = static_cast<int>(num("ResultCode"));
  // The narrowing lets a file give the code unsigned or signed: 2149842967 (0x80240017) becomes
  // -2145124329.
  e.HResult = static_cast<int32_t>(num("HResult"));
  // The result is ignored on purpose of the default: a bad or missing date leaves Date at 0.
  ParseIsoUtc(txt("Date"), e.Date);
  e.UpdateID = txt("UpdateID");
  e.RevisionNumber = static_cast<int32_t>(num("RevisionNumber"));
  e.Title = txt("Title");
  e.Description = txt("Description");
  e.ClientApplicationID = txt("ClientApplicationID");
  if (h.contains("Categories") && h["Categories"].is_array())
    for (const auto& c : h["Categories"]) {
      // Categories may be plain names or objects with a Name; items of another shape are skipped.
      if (c.is_string())
        e.Categories.push_back(c.get<std::string>());
      else if (c.is_object() && c.contains("Name") && c["Name"].is_string())
        e.Categories.push_back(c["Name"].get<std::string>());
    }
  return e;
}

J HistoryEntryJson(const WuaHistoryEntry& e) {
  // The list of name and value pairs becomes a JSON object, because each inner list has two items
  // and starts with a text.
  return {{"Operation", e.Operation},     {"ResultCode", e.ResultCode},
          {"HResult", e.HResult},         {"Date", IsoOfMs(e.Date)},
          {"UpdateID", e.UpdateID},       {"RevisionNumber", e.RevisionNumber},
          {"Title", e.Title},             {"Description", e.Description},
          {"ClientApplicationID", e.ClientApplicationID}, {"Categories", e.Categories}};
}

using HistoryList = std::vector<WuaHistoryEntry>;

// The data behind all sessions. Its methods do not lock: callers hold the mutex, and it is not
// recursive, so code that holds it must not call something that locks again. Each key in order
// also has an entry in flags, and new keys must be added to both.
struct AgentState {
  std::mutex lock;
  std::string dir;
  // Number of live StateUse objects. Load runs when it leaves 0 and Save when it returns there.
  int users = 0;
  // Changes not yet written. While it is set, a new first user keeps the memory state and does not
  // read the file.
  bool dirty = false;
  J doc = J::object();  // everything but "updates" and "history"
  // loadedFlags is the copy last read or written, against which Save detects a real change.
  std::unordered_map<std::string, Flags> flags, loadedFlags;
  std::vector<std::string> order;  // keys in file order, new ones appended
  // The history read once per load, in the agents' form; searchers share it.
  std::shared_ptr<const HistoryList> history = std::make_shared<HistoryList>();
  bool hasHistory = false;
  // Set by changes other than update flags (services, history).
  bool docChanged = false;
  // Update keys by KB number, as the searches of this process returned them: DISM's
  // stand-in installs a package's updates.
  std::unordered_map<std::string, std::vector<std::string>> keysOfKb;

  std::string StatePath() const { return dir + "/state.json"; }

  // Replaces the state with the file's. A missing file, or one that does not hold an object, gives
  // an empty state. keysOfKb is left alone, so a tool run after a session has closed still knows
  // what earlier searches found.
  void Load() {
    dir = WuaStandInDir();
    std::string text;
    doc = J::object();
    flags.clear();
    order.clear();
    auto entries = std::make_shared<HistoryList>();
    hasHistory = false;
    if (ReadWholeFile(StatePath(), text)) {
      J parsed = ReadGuardedJson<J>(text);
      if (parsed.is_object()) doc = std::move(parsed);
    }
    // Releases the raw text before the entries are built, so that both are not held together.
    text = std::string();
    if (auto it = doc.find("updates"); it != doc.end()) {
      if (it->is_object())
        for (auto& [key, v] : it->items()) {
          if (!v.is_object()) continue;
          // A missing or non-boolean flag reads as false.
          auto b = [&](const char* n) { return v.contains(n) && v[n].is_boolean() && v[n].get<bool>(); };
          flags[key] = {b("IsInstalled"), b("IsHidden"), b("IsDownloaded"), b("IsPresent")};
          order.push_back(key);
        }
      // Taken out of doc because Save copies doc's members over its output, where a leftover
      // "updates" would replace the current flags.
      doc.erase(it);
    }
    // Held as entries, not as a document: a long history takes a third of the memory.
    if (auto it = doc.find("history"); it != doc.end() && it->is_array()) {
      entries->reserve(it->size());
      for (const auto& h : *it)
        if (h.is_object()) entries->push_back(HistoryEntryOf(h));
      // Remembers that the file had a history, even an empty one, so that Save writes the member
      // back.
      hasHistory = true;
      doc.erase(it);
    }
    // Swaps in a new list and leaves the old one untouched, so a searcher that still holds it
    // keeps reading valid entries.
    history = std::move(entries);
    loadedFlags = flags;
    docChanged = false;
  }

  void Save() {
    // A run that hid and showed the same updates leaves the file as it was.
    if (!docChanged && flags == loadedFlags && order.size() == loadedFlags.size()) {
      dirty = false;
      return;
    }
    J out = J::object();
    J updates = J::object();
    // Going by order keeps the file's sequence stable; the hash map has none.
    for (const auto& key : order) {
      const Flags& f = flags[key];
      updates[key] = {{"IsInstalled", f.installed}, {"IsHidden", f.hidden},
                      {"IsDownloaded", f.downloaded}, {"IsPresent", f.present}};
    }
    out["updates"] = std::move(updates);
    for (auto& [k, v] : doc.items()) out[k] = v;
    std::string text = out.dump(1);
    if (hasHistory) {
      // Entries written one per line, without building the whole document.
      text.pop_back();  // the closing brace
      if (text.back() == '\n') text.pop_back();
      text += ",\n \"history\": [";
      bool first = true;
      for (const auto& e : *history) {
        text += first ? "\n  " : ",\n  ";
        first = false;
        // Invalid UTF-8 in an entry is replaced, where the default handler would throw and stop
        // the save.
        text += HistoryEntryJson(e).dump(-1, ' ', false, J::error_handler_t::replace);
      }
      // An empty list closes on the same line, giving "history": [].
      text += first ? "]\n}" : "\n ]\n}";
    }
    ForceDirectories(dir);
    // The marks below are cleared only after the write, so an exception here leaves dirty set and
    // the changes are tried again later.
    WriteFileAtomic(StatePath(), text + "\n");
    dirty = false;
    loadedFlags = flags;
    docChanged = false;
  }

  // Appends one line and closes the file each time, so the entry is there at once, whether or not
  // the state is saved later. The state lock keeps lines from different threads apart, and dir
  // must have been set by Load.
  void Journal(const J& line) {
    ForceDirectories(dir);
    std::ofstream f(dir + "/journal.jsonl", std::ios::app);
    f << line.dump() << "\n";
  }

  // Returns a reference into doc, or a shared empty object when there is no scenario. Use it only
  // under the lock and before doc changes.
  const J& Scenario() {
    static const J empty = J::object();
    auto it = doc.find("scenario");
    return it != doc.end() && it->is_object() ? *it : empty;
  }
};

AgentState& State() {
  // Built on first use, so it is ready even for code that runs during static initialization.
  static AgentState state;
  return state;
}

// Held by every object of a session; the last one released writes the changes.
struct StateUse {
  // Takes the state lock, as the destructor does, so neither may run on a thread that already
  // holds it.
  StateUse() {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    if (s.users++ == 0 && !s.dirty) s.Load();
  }
  ~StateUse() {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    if (--s.users == 0 && s.dirty) {
      // An exception must not leave a destructor, as it would end the program.
      try {
        s.Save();
      } catch (const std::exception&) {
        // A state file that cannot be written keeps the changes for the next user.
      }
    }
  }
  StateUse(const StateUse&) = delete;
  StateUse& operator=(const StateUse&) = delete;
};
using StateUsePtr = std::shared_ptr<StateUse>;

// Reads a code given as a number or as hexadecimal text, with or without 0x. Texts are hexadecimal
// even without the prefix: "3010" gives 12304, so decimal 3010 is written as the number 3010 or as
// "0xBC2". Missing or unreadable values give 0, which callers take as no error.
uint32_t ScenarioCode(const J& scenario, const char* name) {
  auto it = scenario.find(name);
  if (it == scenario.end()) return 0;
  if (it->is_number_unsigned() || it->is_number_integer()) return static_cast<uint32_t>(it->get<int64_t>());
  if (!it->is_string()) return 0;
  try {
    return static_cast<uint32_t>(std::stoul(it->get<std::string>(), nullptr, 16));
  } catch (const std::exception&) {
    return 0;
  }
}

// An update object holds its own catalogue data but no flags. Those are looked up by key in the
// shared state on each call, so two objects for the same update see each other's changes.
class StandInUpdate final : public IUpdate {
 public:
  // key_ is computed from the member data_, not from the moved-from parameter; this relies on
  // data_ being declared before key_.
  StandInUpdate(WuaUpdateData data, StateUsePtr use) : data_(std::move(data)), key_(KeyOf(data_)), use_(std::move(use)) {}
  const WuaUpdateData& Data() const override { return data_; }
  bool IsInstalled() const override { return Get().installed; }
  bool IsHidden() const override { return Get().hidden; }
  bool IsDownloaded() const override { return Get().downloaded; }
  bool IsPresent() const override { return Get().present; }
  void SetIsHidden(bool hidden) override {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    auto it = s.flags.find(key_);
    if (it == s.flags.end()) {
      it = s.flags.emplace(key_, Flags{}).first;
      // A new key goes into order too, or Save would leave it out.
      s.order.push_back(key_);
    }
    // Setting the value it already has writes no journal line and does not mark the state dirty.
    if (it->second.hidden == hidden) return;
    it->second.hidden = hidden;
    s.dirty = true;
    s.Journal({{"effect", "SetIsHidden"}, {"update", key_}, {"value", hidden}});
  }
  std::vector<std::shared_ptr<IUpdate>> BundledUpdates() const override {
    std::vector<std::shared_ptr<IUpdate>> out;
    // Each call makes new objects. A bundled update has its own key, so its flags are independent
    // of the parent's, and it shares the state handle.
    for (const auto& b : data_.BundledUpdates) out.push_back(std::make_shared<StandInUpdate>(b, use_));
    return out;
  }
  void CopyToCache(const std::vector<std::string>& files) override {
    std::string text;
    // The files are read only to prove that they exist; their content is dropped. This happens
    // before the lock and before any change, so one unreadable file leaves the flags as they were.
    for (const auto& f : files)
      if (!ReadWholeFile(f, text)) throw EWuaError(0x80070002, f);  // ERROR_FILE_NOT_FOUND
    AgentState& s = State();
    std::lock_guard g(s.lock);
    SetDownloaded(s);
    s.Journal({{"effect", "CopyToCache"}, {"update", key_}, {"files", files}});
  }
  void AcceptEula() override {}
  // Under the state lock.
  void SetInstalled(AgentState& s) {
    Flags& f = FlagsOf(s);
    // Marks the state dirty only on a real change, so reinstalling does not cause a write.
    if (!f.installed) {
      f.installed = true;
      s.dirty = true;
    }
  }
  // Under the state lock.
  Flags& FlagsOf(AgentState& s) {
    auto it = s.flags.find(key_);
    if (it == s.flags.end()) {
      it = s.flags.emplace(key_, Flags{}).first;
      s.order.push_back(key_);
    }
    return it->second;
  }
  // Under the state lock.
  void SetDownloaded(AgentState& s) {
    auto it = s.flags.find(key_);
    if (it == s.flags.end()) {
      it = s.flags.emplace(key_, Flags{}).first;
      s.order.push_back(key_);
    }
    if (!it->second.downloaded) {
      it->second.downloaded = true;
      s.dirty = true;
    }
  }

 private:
  // Returns a copy, because a reference could be changed by another thread once the lock is gone.
  // An unknown update reads as all false and gets no entry. It locks, so the Is... methods must
  // not be called with the state lock held.
  Flags Get() const {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    auto it = s.flags.find(key_);
    return it == s.flags.end() ? Flags{} : it->second;
  }
  WuaUpdateData data_;
  std::string key_;
  StateUsePtr use_;
};

// ---- Criteria: OR of AND groups of "Name = value" (Type also "!=")

struct Condition {
  std::string name;  // lower case
  bool notEqual = false;
  std::string text;  // value as written (quotes removed)
};
using AndGroup = std::vector<Condition>;

// Recursive descent over the criteria text. It keeps only a view, so the text has to outlive the
// parser. Any mismatch throws WU_E_INVALID_CRITERIA with the full text as detail.
class CriteriaParser {
 public:
  explicit CriteriaParser(std::string_view text) : s_(text) {}

  std::vector<AndGroup> Parse() {
    std::vector<AndGroup> groups;
    // At least one condition is required, so an empty criteria text fails here and is not read as
    // "match all".
    groups.push_back(Group(0));
    while (Keyword("or")) groups.push_back(Group(0));
    Blanks();
    // Text left over after the last group is an error.
    if (at_ != s_.size()) Fail();
    return groups;
  }

 private:
  [[noreturn]] void Fail() { throw EWuaError(WU_E_INVALID_CRITERIA, std::string(s_)); }
  void Blanks() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) ++at_;
  }
  // Matches without case against a word that must itself be lower case. at_ moves past the word
  // only on success, though leading blanks are consumed either way.
  bool Keyword(const char* word) {
    Blanks();
    size_t n = std::char_traits<char>::length(word);
    if (at_ + n > s_.size()) return false;
    for (size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(s_[at_ + i])) != word[i]) return false;
    // The word has to end here: "and(" is accepted, "android" is not.
    if (at_ + n < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[at_ + n])) || s_[at_ + n] == '_'))
      return false;
    at_ += n;
    return true;
  }
  AndGroup Group(int depth) {
    // Bounds the recursion for deeply nested parentheses.
    if (depth > 32) Fail();
    AndGroup g;
    do {
      Blanks();
      if (at_ < s_.size() && s_[at_] == '(') {
        ++at_;
        AndGroup inner = Group(depth + 1);
        Blanks();
        if (at_ >= s_.size() || s_[at_] != ')') Fail();  // "or" inside parentheses lands here
        ++at_;
        // Parentheses can hold only "and", so their conditions join the outer group without
        // changing the meaning: "(A and B) and C" becomes the three conditions A, B, C.
        g.insert(g.end(), inner.begin(), inner.end());
      } else {
        g.push_back(Cond());
      }
    } while (Keyword("and"));
    return g;
  }
  // Parses one comparison, such as IsInstalled=0 or Type!='Driver'. Names ignore case; values do
  // not.
  Condition Cond() {
    Blanks();
    size_t start = at_;
    while (at_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[at_]))) ++at_;
    Condition c;
    for (size_t i = start; i < at_; ++i) c.name += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[i])));
    static const std::unordered_set<std::string> names = {"type", "isinstalled", "ishidden", "ispresent",
                                                          "updateid", "revisionnumber"};
    if (!names.count(c.name)) Fail();
    Blanks();
    // at_ never exceeds the text's length, so substr cannot throw here and just returns less near
    // the end.
    if (s_.substr(at_, 2) == "!=") {
      if (c.name != "type") Fail();
      c.notEqual = true;
      at_ += 2;
    } else if (at_ < s_.size() && s_[at_] == '=') {
      ++at_;
    } else {
      Fail();
    }
    Blanks();
    if (at_ < s_.size() && s_[at_] == '\'') {
      // There is no escape for a quote: the value runs to the next one.
      size_t end = s_.find('\'', at_ + 1);
      if (end == std::string_view::npos) Fail();
      c.text = std::string(s_.substr(at_ + 1, end - at_ - 1));
      at_ = end + 1;
    } else {
      // Without quotes only digits are taken, so Type and most IDs need quotes.
      size_t vstart = at_;
      while (at_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[at_]))) ++at_;
      if (vstart == at_) Fail();
      c.text = std::string(s_.substr(vstart, at_ - vstart));
    }
    bool numeric = c.name != "type" && c.name != "updateid";
    // Needed for quoted values, which may hold any text: IsInstalled='1' passes, IsInstalled='yes'
    // fails.
    if (numeric && (c.text.empty() || c.text.find_first_not_of("0123456789") != std::string::npos)) Fail();
    if (c.name == "type" && c.text != "Software" && c.text != "Driver") Fail();
    return c;
  }

  std::string_view s_;
  size_t at_ = 0;
};

// True when all conditions of the group hold. Search calls it once per "or" group until one
// matches.
bool Matches(const AndGroup& group, const WuaUpdateData& u, const Flags& f) {
  for (const auto& c : group) {
    bool ok;
    if (c.name == "type")
      ok = (u.Type == (c.text == "Software" ? 1 : 2)) != c.notEqual;
    else if (c.name == "updateid")
      ok = u.UpdateID == c.text;
    else if (c.name == "revisionnumber")
      ok = std::to_string(u.RevisionNumber) == c.text;
    else {
      // Any number other than "0" asks for a true flag.
      bool want = c.text != "0";
      bool have = c.name == "isinstalled" ? f.installed : c.name == "ishidden" ? f.hidden : f.present;
      ok = want == have;
    }
    if (!ok) return false;
  }
  return true;
}

// ---- Jobs, searcher, service manager, session

class StandInJob final : public IUpdateSearchJob {
 public:
  StandInJob(std::string criteria, int64_t doneAtMs) : criteria_(std::move(criteria)), doneAt_(doneAtMs) {}
  // An aborted job is complete at once, so a caller that polls does not wait out the search time.
  bool IsCompleted() override { return aborted_ || CurrentClock().MonotonicMs() >= doneAt_; }
  void CleanUp() override {}
  void RequestAbort() override { aborted_ = true; }
  const std::string& Criteria() const { return criteria_; }
  bool Aborted() const { return aborted_; }

 private:
  std::string criteria_;
  int64_t doneAt_;
  bool aborted_ = false;
};

class StandInSearcher final : public IUpdateSearcher {
 public:
  explicit StandInSearcher(StateUsePtr use) : use_(std::move(use)) {}

  std::vector<IUpdatePtr> Search(const std::string& criteria) override {
    // Parsed before anything is read, so bad criteria fail without a journal line.
    std::vector<AndGroup> groups = CriteriaParser(criteria).Parse();
    std::vector<WuaUpdateData> catalogue = LoadCatalogue();
    // Runs before matching, so an update is dropped even when the one that supersedes it does not
    // meet the criteria.
    if (!IncludePotentiallySupersededUpdates) DropSuperseded(catalogue);
    std::vector<IUpdatePtr> out;
    AgentState& s = State();
    for (auto& u : catalogue) {
      Flags f;
      {
        // Locked for one record at a time, so other threads can get in between.
        std::lock_guard g(s.lock);
        // Done for each record still in the catalogue, whether it matches or not; the DISM handler
        // uses these keys to find the updates of a package. A repeated search adds no duplicates.
        for (const auto& kb : u.KBArticleIDs) {
          auto& keys = s.keysOfKb[kb];
          if (std::find(keys.begin(), keys.end(), KeyOf(u)) == keys.end()) keys.push_back(KeyOf(u));
        }
        // An update the state does not know keeps the default flags, all false.
        auto it = s.flags.find(KeyOf(u));
        if (it != s.flags.end()) f = it->second;
      }
      for (const auto& group : groups)
        if (Matches(group, u, f)) {
          // u is moved from here, so the break is required: a further group would test an emptied
          // record, and an update matching two groups would be listed twice.
          out.push_back(std::make_shared<StandInUpdate>(std::move(u), use_));
          break;
        }
    }
    return out;
  }

  IUpdateSearchJobPtr BeginSearch(const std::string& criteria) override {
    // The result is discarded; the call only makes bad criteria fail now and not in EndSearch.
    CriteriaParser(criteria).Parse();
    int64_t seconds = 0;
    {
      AgentState& s = State();
      std::lock_guard g(s.lock);
      auto it = s.Scenario().find("search_time");
      // A fraction is cut off: 1.5 counts as 1 second, so the job is done 1000 ms from now.
      if (it != s.Scenario().end() && it->is_number()) seconds = it->get<int64_t>();
    }
    return std::make_shared<StandInJob>(criteria, CurrentClock().MonotonicMs() + seconds * 1000);
  }

  std::vector<IUpdatePtr> EndSearch(const IUpdateSearchJobPtr& job) override {
    auto* j = dynamic_cast<StandInJob*>(job.get());
    if (!j) throw EWuaError(0x80004003);  // E_POINTER
    if (j->Aborted()) throw EWuaError(0x80240007 /* WU_E_CALL_CANCELLED */);
    // The search runs now, with the searcher's properties as they are at this moment, not as they
    // were at BeginSearch. It does not wait for the job's time to pass.
    return Search(j->Criteria());
  }

  int GetTotalHistoryCount() override { return static_cast<int>(History().size()); }

  std::vector<WuaHistoryEntry> QueryHistory(int start, int count) override {
    const std::vector<WuaHistoryEntry>& all = History();
    std::vector<WuaHistoryEntry> out;
    // A negative start counts as 0. A start past the end, or a count of 0 or less, gives an empty
    // list.
    for (int i = std::max(start, 0); i < static_cast<int>(all.size()) && static_cast<int>(out.size()) < count; ++i)
      out.push_back(all[i]);
    return out;
  }

 private:
  // Read once per searcher: the count and the query that follows see the same list.
  const HistoryList& History() {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    // Tested on each call, so the error also applies when the list has already been fetched.
    if (uint32_t code = ScenarioCode(s.Scenario(), "history_error")) throw EWuaError(code);
    // Holding the shared pointer keeps the list alive, which is why the returned reference stays
    // valid after the lock is released.
    if (!history_) history_ = s.history;
    return *history_;
  }

  std::vector<WuaUpdateData> LoadCatalogue() {
    std::string cab, dir;
    uint32_t error = 0;
    {
      AgentState& s = State();
      std::lock_guard g(s.lock);
      dir = s.dir;
      error = ScenarioCode(s.Scenario(), "search_error");
      // Written before the scenario's error is raised, so failed searches are in the journal too.
      s.Journal({{"effect", "Search"}, {"ServerSelection", ServerSelection}, {"ServiceID", ServiceID}});
      if (ServerSelection == 3) {
        auto it = s.doc.find("services");
        if (it != s.doc.end() && it->is_object() && it->contains(ServiceID) && (*it)[ServiceID].is_object()) {
          const J& svc = (*it)[ServiceID];
          if (svc.contains("CabFile") && svc["CabFile"].is_string()) cab = svc["CabFile"].get<std::string>();
        }
      }
    }
    if (error) throw EWuaError(error);
    if (!cab.empty()) return ReadWuaCabinet(cab);
    // Reached when no registered cabinet applies. Selection 2 looks up "2"; selection 3 looks up
    // the ServiceID itself.
    std::string key = ServerSelection == 3 ? ServiceID : std::to_string(ServerSelection);
    std::string text;
    if (!ReadWholeFile(dir + "/online.json", text)) throw EWuaError(WU_E_NO_SERVICE);
    J online = ReadGuardedJson<J>(text);
    // Text that is not a JSON object is reported the same way as a missing key.
    if (!online.is_object() || !online.contains(key)) throw EWuaError(WU_E_NO_SERVICE);
    return Catalogue(online[key]);
  }

  static void DropSuperseded(std::vector<WuaUpdateData>& catalogue) {
    std::unordered_set<std::string> superseded;
    // The IDs are collected in full before anything is erased, so chains work: if A supersedes B
    // and B supersedes C, both B and C go. A record that names itself is not dropped for that.
    for (const auto& u : catalogue)
      for (const auto& id : u.SupersededUpdateIDs)
        if (id != u.UpdateID) superseded.insert(id);
    std::erase_if(catalogue, [&](const WuaUpdateData& u) { return superseded.count(u.UpdateID) > 0; });
  }

  StateUsePtr use_;
  std::shared_ptr<const HistoryList> history_;
};

class StandInService final : public IUpdateService {
 public:
  StandInService(std::string id, std::string name) : id_(std::move(id)), name_(std::move(name)) {}
  std::string ServiceID() const override { return id_; }
  std::string Name() const override { return name_; }

 private:
  std::string id_, name_;
};

std::string NewGuid() {
  // One generator for the process. It is not thread-safe by itself; the caller holds the state
  // lock.
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t a = gen(), b = gen();
  char buf[40];
  // Lays the random bits out as a version 4 GUID: the third group starts with 4, and 0x8000 over
  // 14 random bits makes the fourth start with 8, 9, a or b.
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                static_cast<unsigned long long>(b & 0xffffffffffffull));
  return buf;
}

class StandInServiceManager final : public IUpdateServiceManager {
 public:
  explicit StandInServiceManager(StateUsePtr use) : use_(std::move(use)) {}
  IUpdateServicePtr AddScanPackageService(const std::string& name, const std::string& cabFile) override {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    // Creates the member when it is absent; the next line turns a null or other non-object into an
    // empty object.
    J& services = s.doc["services"];
    if (!services.is_object()) services = J::object();
    // Reusing an entry changes nothing and writes no journal line, so repeated registrations do
    // not pile up in the state file.
    for (auto& [id, svc] : services.items())
      if (svc.is_object() && svc.value("Name", "") == name && svc.value("CabFile", "") == cabFile)
        return std::make_shared<StandInService>(id, name);
    std::string id = NewGuid();
    services[id] = {{"Name", name}, {"CabFile", cabFile}};
    s.dirty = true;
    // Without this mark Save would find the flags unchanged and skip the write.
    s.docChanged = true;
    s.Journal({{"effect", "AddScanPackageService"}, {"name", name}, {"cab", cabFile}, {"ServiceID", id}});
    return std::make_shared<StandInService>(id, name);
  }

 private:
  StateUsePtr use_;
};

class StandInDownloader final : public IUpdateDownloader {
 public:
  explicit StandInDownloader(StateUsePtr use) : use_(std::move(use)) {}
  int Download() override {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    uint32_t code = ScenarioCode(s.Scenario(), "download_code");
    // contains tells a scenario code of 0 from no code at all, for which the download succeeds.
    int result = s.Scenario().contains("download_code") ? static_cast<int>(code) : 2;
    J keys = J::array();
    for (const auto& u : Updates) {
      // Only this agent's own update objects can be marked; null or another implementation raises
      // E_POINTER.
      auto* update = dynamic_cast<StandInUpdate*>(u.get());
      if (!update) throw EWuaError(0x80004003);  // E_POINTER
      // SetDownloaded relies on the lock taken above and does not lock itself.
      if (result == 2) update->SetDownloaded(s);
      keys.push_back(KeyOf(update->Data()));
    }
    s.Journal({{"effect", "Download"}, {"updates", keys}, {"result", result}});
    return result;
  }

 private:
  StateUsePtr use_;
};

bool ScenarioFlag(const J& scenario, const char* name) {
  auto it = scenario.find(name);
  // Only a JSON true counts; numbers and texts read as false.
  return it != scenario.end() && it->is_boolean() && it->get<bool>();
}

// Shared by the caller and the worker thread, so the abort and completion marks are atomic.
class StandInInstallJob final : public IInstallationJob {
 public:
  bool IsCompleted() override { return completed_.load(); }
  void CleanUp() override {}
  void RequestAbort() override {
    // Only the first request is journalled. The line needs the state lock, so a progress callback
    // that aborts must be called without it.
    if (aborted_.exchange(true)) return;
    AgentState& s = State();
    std::lock_guard g(s.lock);
    s.Journal({{"effect", "RequestAbort"}});
  }
  bool Aborted() const { return aborted_.load(); }

  std::thread worker;
  std::atomic<bool> completed_{false};
  WuaInstallationResult result;  // written by the worker before completed_

 private:
  std::atomic<bool> aborted_{false};
};

class StandInInstaller final : public IUpdateInstaller {
 public:
  explicit StandInInstaller(StateUsePtr use) : use_(std::move(use)) {}
  // The worker uses this installer's Updates and state handle, so it has to finish before the
  // members are destroyed.
  ~StandInInstaller() override {
    for (auto& job : jobs_)
      if (job->worker.joinable()) job->worker.join();
  }
  bool RebootRequiredBeforeInstallation() override {
    AgentState& s = State();
    std::lock_guard g(s.lock);
    return ScenarioFlag(s.Scenario(), "reboot_required_before_installation");
  }
  // Without a job there is neither abort nor progress; the updates are handled on the calling
  // thread.
  WuaInstallationResult Install() override { return Run(nullptr, nullptr); }
  IInstallationJobPtr BeginInstall(WuaInstallProgressCallback progress) override {
    auto job = std::make_shared<StandInInstallJob>();
    // Keeps a reference until the destructor has joined the thread. If the worker held the last
    // one, it would destroy its own std::thread while joinable, which ends the program.
    jobs_.push_back(job);
    // The agent's own thread calls the progress callback, as on Windows.
    job->worker = std::thread([this, job, progress = std::move(progress)] {
      WuaInstallationResult r = Run(job.get(), progress);
      job->result = std::move(r);
      // Stored last: whoever sees completed_ as true may read result without a lock.
      job->completed_.store(true);
    });
    return job;
  }
  WuaInstallationResult EndInstall(const IInstallationJobPtr& job) override {
    auto* j = dynamic_cast<StandInInstallJob*>(job.get());
    if (!j) throw EWuaError(0x80004003);  // E_POINTER
    // Waits for the worker if it is still running. A second call finds nothing to join and returns
    // the same result.
    if (j->worker.joinable()) j->worker.join();
    return j->result;
  }

 private:
  // Shared body of Install and BeginInstall. With a job it runs on the worker and reads Updates
  // there, so the caller must not change the list until the job is done.
  WuaInstallationResult Run(StandInInstallJob* job, const WuaInstallProgressCallback& progress) {
    WuaInstallationResult r;
    J keys = J::array(), codes = J::array();
    int ok = 0, failed = 0;
    bool aborted = false;
    for (size_t i = 0; i < Updates.size(); ++i) {
      auto* update = dynamic_cast<StandInUpdate*>(Updates[i].get());
      if (!update) throw EWuaError(0x80004003);
      WuaUpdateResult u;
      // Checked before each update, so an abort takes effect between updates: those already
      // handled keep their results and the rest get 5.
      if (job && job->Aborted()) {
        u.ResultCode = 5;
        aborted = true;
      } else {
        AgentState& s = State();
        // Held for this block only. The callback further down runs unlocked and may call
        // RequestAbort or read flags, both of which take the lock.
        std::lock_guard g(s.lock);
        const J& scenario = s.Scenario();
        u.ResultCode = 2;
        if (auto it = scenario.find("install_codes"); it != scenario.end() && it->is_object()) {
          auto c = it->find(KeyOf(update->Data()));
          if (c != it->end() && c->is_number_integer()) u.ResultCode = c->get<int>();
        }
        // The scenario's HRESULT is used only for results of 4 and above.
        u.HResult = static_cast<int32_t>(u.ResultCode >= 4 ? ScenarioCode(scenario, "install_hresult") : 0);
        u.RebootRequired = ScenarioFlag(scenario, "reboot_required");
        if (u.ResultCode == 2 || u.ResultCode == 3) update->SetInstalled(s);
      }
      // Results 1 to 3 count as success for the total; 0 and those above 3 count as failure.
      if (u.ResultCode >= 1 && u.ResultCode <= 3)
        ++ok;
      else
        ++failed;
      r.RebootRequired = r.RebootRequired || u.RebootRequired;
      // The total keeps the first nonzero HRESULT among the failed updates.
      if (u.ResultCode >= 4 && r.HResult == 0) r.HResult = u.HResult;
      keys.push_back(KeyOf(update->Data()));
      codes.push_back(u.ResultCode);
      r.Updates.push_back(u);
      if (job && progress && !aborted) {
        int n = static_cast<int>(Updates.size());
        // Counts finished updates and rounds down: three updates report 33, 66 and 100.
        progress(*job, {static_cast<int>(i), 100, static_cast<int>((i + 1) * 100 / n)});
      }
    }
    bool withErrors = std::any_of(r.Updates.begin(), r.Updates.end(), [](const auto& u) { return u.ResultCode == 3; });
    // Examples: {2, 2} gives 2, {2, 3} and {2, 4} give 3, {4, 4} gives 4, and an abort that left
    // out an update gives 5. An empty list has no failure and gives 2.
    r.ResultCode = aborted ? 5 : failed == 0 ? (withErrors ? 3 : 2) : ok == 0 ? 4 : 3;
    AgentState& s = State();
    std::lock_guard g(s.lock);
    // Written before BeginInstall's worker sets completed_, so the line exists once the job reads
    // as completed.
    s.Journal({{"effect", job ? "BeginInstall" : "Install"}, {"updates", keys}, {"results", codes},
               {"result", r.ResultCode}});
    return r;
  }

  StateUsePtr use_;
  std::vector<std::shared_ptr<StandInInstallJob>> jobs_;
};

class StandInSession final : public IUpdateSession {
 public:
  // Creates the handle, which loads the state if nobody else uses it. The objects created below
  // copy it, so they may outlive the session and still delay the save.
  StandInSession() : use_(std::make_shared<StateUse>()) {}
  IUpdateSearcherPtr CreateUpdateSearcher() override { return std::make_shared<StandInSearcher>(use_); }
  IUpdateServiceManagerPtr CreateUpdateServiceManager() override {
    return std::make_shared<StandInServiceManager>(use_);
  }
  IUpdateDownloaderPtr CreateUpdateDownloader() override { return std::make_shared<StandInDownloader>(use_); }
  IUpdateInstallerPtr CreateUpdateInstaller() override { return std::make_shared<StandInInstaller>(use_); }

 private:
  StateUsePtr use_;
};

// ---- DISM and wusa: state.json "packages" is the list of installed package names;
// the scenario's dism_add_code, dism_remove_code and wusa_code give the exit codes.

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The value of "/Name:value" among the arguments (name without case), or nullopt.
std::optional<std::string> Switch(const std::vector<std::string>& argv, const std::string& name) {
  // Both sides are lowered for the comparison, but the value is returned as written:
  // "/packagename:Foo" gives "Foo". The search starts at 1 to skip the program's name, and the
  // first match wins.
  std::string prefix = LowerAscii("/" + name + ":");
  for (size_t i = 1; i < argv.size(); ++i)
    if (LowerAscii(argv[i].substr(0, prefix.size())) == prefix) return argv[i].substr(prefix.size());
  return std::nullopt;
}

bool Flag(const std::vector<std::string>& argv, const std::string& name) {
  // The whole argument has to match, so a switch with a value is not found here.
  for (size_t i = 1; i < argv.size(); ++i)
    if (LowerAscii(argv[i]) == LowerAscii("/" + name)) return true;
  return false;
}

// Returns the list inside doc, creating it if needed. ordered_json keeps members in a vector, so
// adding another member to doc can invalidate this reference.
J& Packages(AgentState& s) {
  J& list = s.doc["packages"];
  if (!list.is_array()) list = J::array();
  return list;
}

constexpr uint32_t kCbsNotInstalled = 0x800F0805;

uint32_t Dism(const std::string& commandLine, const std::vector<std::string>& argv, std::string& output) {
  // Declared before the lock guard so that it is destroyed after it: its destructor takes the same
  // mutex and would deadlock if the guard still held it. As a user of its own, it also makes the
  // command work and save when no session is open.
  StateUse use;
  AgentState& s = State();
  std::lock_guard g(s.lock);
  uint32_t code = 0x80070057;  // E_INVALIDARG: a command the stand-in does not know
  if (Flag(argv, "Get-Packages")) {
    code = 0;
    output = "Deployment Image Servicing and Management tool\r\n\r\nPackage Listing :\r\n\r\n";
    for (const auto& p : Packages(s))
      if (p.is_string()) output += "Package Identity : " + p.get<std::string>() + "\r\nState : Installed\r\n\r\n";
    output += "The operation completed successfully.\r\n";
  } else if (auto name = Switch(argv, "PackageName"); name && Flag(argv, "Remove-Package")) {
    J& list = Packages(s);
    // The package name has to match exactly, including case.
    auto it = std::find(list.begin(), list.end(), J(*name));
    code = it == list.end() ? kCbsNotInstalled : ScenarioCode(s.Scenario(), "dism_remove_code");
    // 3010 means success with a restart pending, so the package is removed for that code as well
    // as for 0.
    if (it != list.end() && (code == 0 || code == 3010)) {
      list.erase(it);
      s.dirty = s.docChanged = true;
    }
  } else if (auto path = Switch(argv, "PackagePath"); path && Flag(argv, "Add-Package")) {
    code = ScenarioCode(s.Scenario(), "dism_add_code");
    // Keeps the file name only. Without a separator find_last_of gives npos, and npos + 1 wraps to
    // 0, which takes the whole path.
    std::string name = LowerAscii(path->substr(path->find_last_of("/\\") + 1));
    std::string kb;
    // Takes the digits after the first "kb": "windows10.0-kb5001234-x64.cab" gives "5001234". With
    // no digits there, kb stays empty and nothing is recorded.
    if (size_t at = name.find("kb"); at != std::string::npos)
      for (size_t i = at + 2; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) kb += name[i];
    bool added = code == 0 || code == 3010 || code == 0x00240006 || code == 0x80240017;
    if (added && !kb.empty()) {
      // Known only if a search in this process has seen the KB number. Otherwise no flag changes,
      // but the package is still listed below.
      for (const auto& key : s.keysOfKb[kb]) {
        auto it = s.flags.find(key);
        if (it == s.flags.end()) {
          it = s.flags.emplace(key, Flags{}).first;
          s.order.push_back(key);
        }
        it->second.installed = true;
      }
      std::string package = "Package_for_KB" + kb + "~31bf3856ad364e35~amd64~~10.0.1.0";
      J& list = Packages(s);
      // Adding a package again does not list it twice.
      if (std::find(list.begin(), list.end(), J(package)) == list.end()) list.push_back(package);
      ForceDirectories(PlatformRoot() + "/servicing/Packages");
      WriteFileAtomic(PlatformRoot() + "/servicing/Packages/Package_for_KB" + kb + ".mum",
                      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<assembly xmlns=\"urn:schemas-microsoft-com:asm.v3\">"
                      "<assemblyIdentity name=\"Package_for_KB" + kb + "\" version=\"10.0.1.0\" "
                      "processorArchitecture=\"amd64\" publicKeyToken=\"31bf3856ad364e35\"/>"
                      "<package identifier=\"KB" + kb + "\"/></assembly>\n");
      // The registry mark goes with 3010, so code that looks there for a pending restart finds
      // one.
      if (code == 3010)
        RegWriteValue(RegHive::LocalMachine,
                      "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
                      "StandIn", int64_t{1});
      s.dirty = s.docChanged = true;
    }
  }
  // Commands that are not known are journalled too, with the E_INVALIDARG code.
  s.Journal({{"effect", "RunTool"}, {"command", commandLine}, {"code", code}});
  return code;
}

// Changes no flags or packages: it journals the command and returns the scenario's code, 0 if none
// is set.
uint32_t Wusa(const std::string& commandLine, const std::vector<std::string>&, std::string&) {
  StateUse use;
  AgentState& s = State();
  std::lock_guard g(s.lock);
  uint32_t code = ScenarioCode(s.Scenario(), "wusa_code");
  s.Journal({{"effect", "RunTool"}, {"command", commandLine}, {"code", code}});
  return code;
}

[[maybe_unused]] const bool kToolsRegistered = [] {
  // Passes a function and not a finished path, so PlatformRoot() is evaluated when the path is
  // asked for and not during static initialization.
  auto at = [](const char* name) { return [name] { return PlatformRoot() + "/system32/" + name; }; };
  RegisterInProcessTool(at("dism.exe"), Dism);
  RegisterInProcessTool(at("wusa.exe"), Wusa);
  return true;
}();

}  // namespace

EWuaError::EWuaError(uint32_t code, const std::string& detail)
    : std::runtime_error("OLE error " + Hex8(code)), code_(code), detail_(detail) {}

std::string WuaStandInDir() { return PlatformRoot() + "/wua"; }

std::vector<WuaUpdateData> ParseWuaCatalogue(std::string_view text) {
  std::string error;
  J doc = ReadGuardedJson<J>(text, &error, kWuaCatalogueMaxBytes);
  // A discarded document means the text could not be read as JSON within the size limit; error
  // then becomes the exception's detail.
  if (doc.is_discarded()) InvalidFile(error);
  return Catalogue(doc);
}

std::vector<WuaUpdateData> ReadWuaCabinet(const std::string& cabFile) {
  std::string text, error;
  // The size limit is given to the extraction as well, so an oversized member is refused there and
  // not only when the text is parsed.
  if (CabReadMember(cabFile, "catalogue.json", kWuaCatalogueMaxBytes, text, error) != CabResult::Ok)
    InvalidFile(error);
  return ParseWuaCatalogue(text);
}

IUpdateSessionPtr CreateUpdateSession() { return std::make_shared<StandInSession>(); }

}  // namespace zarn::platform
