/*
 * Reads and writes ini files through a parsed copy that is checked against the file before use.
 * Reads call Refresh, which parses again when the file's stamp has changed, and then query the
 * parser. Writes check their input and pass a small change function to Modify, which runs it on
 * fresh content through Save or, inside an update, leaves the result in memory until the outermost
 * EndUpdate saves. The flags in State tie these paths together: clearing loaded discards unsaved
 * content, because the next Refresh then parses the file anew.
 */
#include "core/jyninifiles.h"

// Texts are kept as UTF-8 bytes (no wide-character conversion), and the parser is
// compiled here from its header alone, so nothing more is linked at start-up.
#define SI_NO_CONVERSION
#define SI_IMPLEMENTATION
#include <SimpleIni.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>

#include "core/atomic_file.h"
#include "platform/file_system.h"

namespace zarn {

namespace {

// The trimming the parser applies to names, keys and values.
std::string_view TrimIni(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A name as looked up; nullopt-like empty result for names the file cannot hold.
bool LookupName(std::string_view raw, std::string& out) {
  // The parser takes C strings, so a name holding NUL would be cut there and match a shorter one.
  // Other odd names need no refusal here: they are just not found.
  if (raw.find('\0') != std::string_view::npos) return false;
  out = TrimIni(raw);
  return true;
}

std::string CheckedName(std::string_view raw, const char* what) {
  std::string name(TrimIni(raw));
  // Line breaks and NUL are looked for in raw, because trimming would hide a line break at either
  // end: "key" plus LF would pass as "key". The explicit length 3 keeps the NUL in the searched
  // set.
  bool bad = raw.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
             name.empty() || name.front() == ';' || name.front() == '#' ||
             name.find_first_of("[]=") != std::string::npos;
  if (bad) throw EIniFileException(std::string("Invalid ini ") + what + " name \"" + std::string(raw) + "\"");
  return name;
}

// A line break inside a value would end its line early, and the rest would be parsed as a line of
// its own, perhaps as another key or section.
void CheckValue(std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EIniFileException("Invalid ini value: line breaks are not allowed");
}

template <typename T>
bool ParseDecimal(std::string_view s, T& out) {
  // from_chars accepts "-" but not "+", so one plus is removed first: "+7" gives 7, while "+-7" is
  // refused below.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  // A number outside T's range sets ec, and trailing text leaves ptr short of the end, as in
  // "12x", where it stops at the x.
  auto res = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  return res.ec == std::errc() && res.ptr == s.data() + s.size();
}

std::optional<bool> BoolWord(std::string_view value) {
  std::string v = LowerCase(value);
  if (v == "true" || v == "1" || v == "yes" || v == "on") return true;
  if (v == "false" || v == "0" || v == "no" || v == "off") return false;
  return std::nullopt;
}

}  // namespace

struct TJynInifiles::State {
  // UTF-8 as bytes, duplicate keys kept (the first one reads), no multi-line values.
  CSimpleIniA ini{true, true, false};
  // True while ini holds the file's content as last read, plus the changes of an open update.
  bool loaded = false;
  // False together with loaded means that the file was found missing.
  bool present = false;
  int updates = 0;     // open BeginUpdate calls
  bool dirty = false;  // changed since BeginUpdate
  // Meaningful only while present is true, which is why SameStamp tests that first.
  platform::FileStatus stamp{};

  State() {
    ini.SetQuotes(true);
    ini.SetSpaces(false);
  }

  bool SameStamp(const platform::FileStatus& st) const {
    return present && st.SameFileAs(stamp) && st.size == stamp.size &&
           st.modifiedNs == stamp.modifiedNs && st.changedNs == stamp.changedNs;
  }

  void LoadText(const std::string& text) {
    // LoadData adds to what is already held, so Reset comes first. It also lets SetUnicode take
    // effect, as the parser ignores that call once data is loaded.
    ini.Reset();
    ini.SetUnicode(true);
    if (ini.LoadData(text) < 0) throw EIniFileException("Out of memory reading ini data");
  }
};

TJynInifiles::TJynInifiles(std::string fileName)
    : fileName_(std::move(fileName)), state_(std::make_unique<State>()) {}

TJynInifiles::~TJynInifiles() = default;

// Brings the parsed content up to date with the file. A file that cannot be
// read reads as empty, but is never written over, as its content would be lost.
void TJynInifiles::Refresh(bool forWrite) const {
  State& s = *state_;
  auto unreadable = [&](int err) {
    if (forWrite)
      throw EIniFileException("Unable to read " + fileName_ + ": " + std::strerror(err));
    s.LoadText("");
    s.loaded = false;  // try again next time
    s.present = false;
  };
  // Inside an update the parsed content is the truth until EndUpdate saves it.
  if (s.updates > 0 && s.loaded) return;
  platform::FileStatus st;
  // The common case, a file unchanged since the last read, costs one stat.
  if (s.loaded && platform::GetFileStatus(fileName_, st) && s.SameStamp(st)) return;
  platform::File file = platform::File::Open(fileName_, platform::OpenMode::kRead);
  if (!file) {
    // errno is copied before later calls can overwrite it. A missing file is no error even for a
    // write, as there is no content to lose.
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) {
      // With present false SameStamp fails, so outside an update later calls open the file again
      // and notice when it appears.
      if (!s.loaded || s.present) s.LoadText("");
      s.loaded = true;
      s.present = false;
      return;
    }
    return unreadable(err);
  }
  // The stamp is taken before reading. A change made during the read then differs from it and the
  // next Refresh parses again; a stamp taken afterwards would hide that change.
  if (!file.Status(st)) return unreadable(errno);
  if (s.loaded && s.SameStamp(st)) return;
  std::string text;
  if (!file.ReadToEnd(text)) return unreadable(errno);
  file.Close();
  s.LoadText(text);
  s.loaded = true;
  s.present = true;
  s.stamp = st;
}

template <typename Change>
void TJynInifiles::Modify(Change change) {
  Refresh(true);
  State& s = *state_;
  if (s.updates > 0) {
    try {
      if (change(s.ini)) s.dirty = true;
    } catch (...) {
      // A change that failed halfway cannot be undone singly, so the whole update is dropped.
      CancelUpdate();
      throw;
    }
    return;
  }
  Save([&] { return change(s.ini); });
}

template <typename Change>
void TJynInifiles::Save(Change change) {
  State& s = *state_;
  try {
    // A change that reports false, such as deleting a missing key, writes nothing and leaves the
    // parsed content in use.
    if (!change()) return;
    std::string text;
    if (s.ini.Save(text, false) < 0) throw EIniFileException("Unable to write to " + fileName_);
    WriteFileAtomic(fileName_, text);
  } catch (const EOSError& e) {
    // ini already holds the change that did not reach the disk; clearing loaded makes the next
    // read take the file's content instead.
    s.loaded = false;
    throw EIniFileException(e.what());
  } catch (...) {
    s.loaded = false;
    throw;
  }
  // Re-read what was saved, so the parsed values are those of the file (trimmed, unquoted).
  s.loaded = false;
  // With false, an error while re-reading is not reported as a failed write, since the file is
  // already saved.
  Refresh(false);
}

void TJynInifiles::BeginUpdate() {
  // Runs before the count goes up, so that no update is left open if it throws.
  Refresh(true);
  ++state_->updates;
}

void TJynInifiles::EndUpdate() {
  State& s = *state_;
  // Calls nest: at 2, the first call lowers the count to 1 and returns, the second reaches 0 and
  // saves. After CancelUpdate the count is 0 and the call does nothing.
  if (s.updates == 0 || --s.updates > 0) return;
  bool dirty = s.dirty;
  // Cleared before Save, which may throw, so that a failed save does not mark the next update
  // dirty.
  s.dirty = false;
  Save([&] { return dirty; });
}

void TJynInifiles::CancelUpdate() {
  State& s = *state_;
  // Ends all nesting levels at once, not just the innermost.
  s.updates = 0;
  s.dirty = false;
  s.loaded = false;
}

bool TJynInifiles::SectionExists(std::string_view section) const {
  std::string sec;
  if (!LookupName(section, sec)) return false;
  Refresh(false);
  return state_->ini.GetSection(sec.c_str()) != nullptr;
}

bool TJynInifiles::ValueExists(std::string_view section, std::string_view key) const {
  std::string sec, k;
  if (!LookupName(section, sec) || !LookupName(key, k)) return false;
  Refresh(false);
  return state_->ini.GetValue(sec.c_str(), k.c_str(), nullptr) != nullptr;
}

std::string TJynInifiles::ReadString(std::string_view section, std::string_view key,
                                     std::string_view def) const {
  std::string sec, k;
  if (!LookupName(section, sec) || !LookupName(key, k)) return std::string(def);
  Refresh(false);
  // A key present without a value gives an empty string here, not null, so def is not used for it.
  const char* v = state_->ini.GetValue(sec.c_str(), k.c_str(), nullptr);
  return v ? std::string(v) : std::string(def);
}

int TJynInifiles::ReadInteger(std::string_view section, std::string_view key, int def) const {
  int v = 0;
  // The empty text of a missing key fails in ParseDecimal too, so missing, malformed and
  // out-of-range values alike end in def.
  return ParseDecimal(ReadString(section, key, ""), v) ? v : def;
}

int64_t TJynInifiles::ReadInt64(std::string_view section, std::string_view key, int64_t def) const {
  int64_t v = 0;
  return ParseDecimal(ReadString(section, key, ""), v) ? v : def;
}

bool TJynInifiles::ReadBool(std::string_view section, std::string_view key, bool def) const {
  return BoolWord(ReadString(section, key, "")).value_or(def);
}

TStringArray TJynInifiles::ReadSection(std::string_view section) const {
  TStringArray out;
  std::string sec;
  if (!LookupName(section, sec)) return out;
  Refresh(false);
  CSimpleIniA::TNamesDepend keys;
  if (!state_->ini.GetAllKeys(sec.c_str(), keys)) return out;
  // The parser returns names in no defined order, and a repeated key once.
  keys.sort(CSimpleIniA::Entry::LoadOrder());
  for (const auto& e : keys) out.emplace_back(e.pItem);
  return out;
}

TStringArray TJynInifiles::ReadSections() const {
  TStringArray out;
  Refresh(false);
  CSimpleIniA::TNamesDepend sections;
  state_->ini.GetAllSections(sections);
  sections.sort(CSimpleIniA::Entry::LoadOrder());
  for (const auto& e : sections)
    if (*e.pItem) out.emplace_back(e.pItem);  // keys before any section have no name
  return out;
}

TStringArray TJynInifiles::ReadSectionValues(std::string_view section) const {
  TStringArray out;
  for (const auto& key : ReadSection(section)) out.push_back(key + "=" + ReadString(section, key, ""));
  return out;
}

void TJynInifiles::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  std::string sec, k;
  try {
    sec = CheckedName(section, "section");
    k = CheckedName(key, "key");
    CheckValue(value);
  } catch (...) {
    // These checks run before Modify, whose own handler cancels the update, so it has to be done
    // here as well.
    if (state_->updates > 0) CancelUpdate();
    throw;
  }
  std::string v(value);
  // The reader drops one pair of quotes: add one so a quoted value reads back as written
  // (the parser itself quotes values with blanks at their ends).
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = '"' + v + '"';
  // The last argument replaces all values of a repeated key. Without it the parser, which keeps
  // duplicates, would add another value and reads would still return the first.
  Modify([&](CSimpleIniA& ini) {
    return ini.SetValue(sec.c_str(), k.c_str(), v.c_str(), nullptr, true) >= 0;
  });
}

void TJynInifiles::WriteInteger(std::string_view section, std::string_view key, int64_t value) {
  WriteString(section, key, std::to_string(value));
}

void TJynInifiles::WriteBool(std::string_view section, std::string_view key, bool value) {
  WriteString(section, key, value ? "1" : "0");
}

void TJynInifiles::DeleteKey(std::string_view section, std::string_view key) {
  std::string sec, k;
  if (!LookupName(section, sec) || !LookupName(key, k)) return;
  Modify([&](CSimpleIniA& ini) { return ini.Delete(sec.c_str(), k.c_str()); });
}

void TJynInifiles::EraseSection(std::string_view section) {
  std::string sec;
  if (!LookupName(section, sec)) return;
  // A null key makes Delete remove the section together with its keys.
  Modify([&](CSimpleIniA& ini) { return ini.Delete(sec.c_str(), nullptr); });
}

// ---- One-call helpers

bool IniReadBool(const std::string& fileName, std::string_view section, std::string_view key, bool def) {
  return TJynInifiles(fileName).ReadBool(section, key, def);
}

std::string IniReadString(const std::string& fileName, std::string_view section, std::string_view key,
                          std::string_view def) {
  return TJynInifiles(fileName).ReadString(section, key, def);
}

void IniWriteInteger(const std::string& fileName, std::string_view section, std::string_view key,
                     int64_t value) {
  TJynInifiles(fileName).WriteInteger(section, key, value);
}

void IniWriteString(const std::string& fileName, std::string_view section, std::string_view key,
                    std::string_view value) {
  TJynInifiles(fileName).WriteString(section, key, value);
}

bool IniHasKey(const std::string& fileName, std::string_view section, std::string_view key) {
  return TJynInifiles(fileName).ValueExists(section, key);
}

bool IniHasSection(const std::string& fileName, std::string_view section) {
  return TJynInifiles(fileName).SectionExists(section);
}

// ---- Update helpers

bool IniUpdateString(TJynInifiles& ini, std::string_view section, std::string_view key,
                     std::string_view def, std::string_view value) {
  if ((ini.ValueExists(section, key) || value == def) && ini.ReadString(section, key, def) == value)
    return false;
  ini.WriteString(section, key, value);
  return true;
}

bool IniUpdateInteger(TJynInifiles& ini, std::string_view section, std::string_view key, int64_t def,
                      int64_t value) {
  // Numbers are compared, not texts: a stored "007" equals 7 and is left as it stands.
  if ((ini.ValueExists(section, key) || value == def) && ini.ReadInt64(section, key, def) == value)
    return false;
  ini.WriteInteger(section, key, value);
  return true;
}

bool IniUpdateBool(TJynInifiles& ini, std::string_view section, std::string_view key, bool def,
                   bool value) {
  // A stored "yes" already equals true, so it is not rewritten as "1".
  if ((ini.ValueExists(section, key) || value == def) && ini.ReadBool(section, key, def) == value)
    return false;
  ini.WriteBool(section, key, value);
  return true;
}

void IniCheckName(std::string_view name, const char* what) { CheckedName(name, what); }
void IniCheckValue(std::string_view value) { CheckValue(value); }

}  // namespace zarn
