// The ini file class that every configuration reader and writer uses, and
// one-call helpers that open a file, read or write one value and close it.
//
// File rules: section and key names compare without ASCII case; names, keys and
// values are trimmed; lines starting ";" or "#" are comments (no inline
// comments); a UTF-8 BOM is skipped; CR LF and LF both end lines; a missing file
// reads as a file without sections. A key given twice in a section reads as its
// first value; a section given twice is one section. One pair of '"' around a
// value is removed on reading.
//
// Every write checks its input first, then saves the whole file atomically
// (see WriteFileAtomic): a refused or failed write leaves the file as it was.
// Reads see changes made by other writers to the file meanwhile.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/jynstrings.h"
#include "core/zarn_errors.h"

namespace zarn {

// A write refused (unsafe name, key or value) or a file that cannot be read or saved.
ZARN_DECLARE_EXCEPTION(EIniFileException, EZarnException);

// ---- The ini file class

class TJynInifiles {
 public:
  explicit TJynInifiles(std::string fileName);
  ~TJynInifiles();
  TJynInifiles(const TJynInifiles&) = delete;
  TJynInifiles& operator=(const TJynInifiles&) = delete;

  const std::string& FileName() const { return fileName_; }

  bool SectionExists(std::string_view section) const;
  bool ValueExists(std::string_view section, std::string_view key) const;

  // The value, or def for a missing key.
  std::string ReadString(std::string_view section, std::string_view key, std::string_view def) const;
  // An optional sign and decimal digits within the type's range, else def.
  int ReadInteger(std::string_view section, std::string_view key, int def) const;
  int64_t ReadInt64(std::string_view section, std::string_view key, int64_t def) const;
  // "true", "1", "yes", "on" / "false", "0", "no", "off" in any ASCII case; def otherwise.
  bool ReadBool(std::string_view section, std::string_view key, bool def) const;

  // Key names of a section in file order; section names in file order.
  TStringArray ReadSection(std::string_view section) const;
  TStringArray ReadSections() const;
  // "key=value" items of a section.
  TStringArray ReadSectionValues(std::string_view section) const;

  // Raise EIniFileException for a name or key that is empty, starts with ";" or
  // "#", or holds CR, LF, NUL, "[", "]" or "="; for a value holding CR, LF or NUL;
  // and when the file cannot be read or saved (a missing folder included).
  void WriteString(std::string_view section, std::string_view key, std::string_view value);
  void WriteInteger(std::string_view section, std::string_view key, int64_t value);
  // Written as "1" / "0".
  void WriteBool(std::string_view section, std::string_view key, bool value);
  void DeleteKey(std::string_view section, std::string_view key);
  void EraseSection(std::string_view section);

  // Writes between BeginUpdate and the matching EndUpdate change the parsed content
  // only, and reads see them as stored; EndUpdate saves the file once. A refused
  // write inside, or CancelUpdate, drops every change not saved. TIniUpdate pairs them.
  void BeginUpdate();
  void EndUpdate();
  void CancelUpdate();

 private:
  struct State;
  void Refresh(bool forWrite) const;
  template <typename Change>
  void Modify(Change change);
  template <typename Change>
  void Save(Change change);

  std::string fileName_;
  std::unique_ptr<State> state_;
};

// One save for many writes; leaving the scope without Commit drops them.
class TIniUpdate {
 public:
  explicit TIniUpdate(TJynInifiles& ini) : ini_(ini) { ini_.BeginUpdate(); }
  ~TIniUpdate() {
    if (!done_) ini_.CancelUpdate();
  }
  TIniUpdate(const TIniUpdate&) = delete;
  TIniUpdate& operator=(const TIniUpdate&) = delete;
  void Commit() {
    done_ = true;
    ini_.EndUpdate();
  }

 private:
  TJynInifiles& ini_;
  bool done_ = false;
};

// ---- Write checks, for callers that must refuse a whole batch before writing

// Raise EIniFileException as the writers do for a bad section or key name
// (`what` is "section" or "key") and for a bad value.
void IniCheckName(std::string_view name, const char* what);
void IniCheckValue(std::string_view value);

// ---- One-call helpers (open, one operation, close)

bool IniReadBool(const std::string& fileName, std::string_view section, std::string_view key, bool def);
std::string IniReadString(const std::string& fileName, std::string_view section, std::string_view key,
                          std::string_view def);
void IniWriteInteger(const std::string& fileName, std::string_view section, std::string_view key,
                     int64_t value);
void IniWriteString(const std::string& fileName, std::string_view section, std::string_view key,
                    std::string_view value);
bool IniHasKey(const std::string& fileName, std::string_view section, std::string_view key);
bool IniHasSection(const std::string& fileName, std::string_view section);

// ---- Update helpers on an open ini object
// Each writes only when the value really changes: a missing key whose value
// equals the default stays missing. True when the value was written.

bool IniUpdateString(TJynInifiles& ini, std::string_view section, std::string_view key,
                     std::string_view def, std::string_view value);
bool IniUpdateInteger(TJynInifiles& ini, std::string_view section, std::string_view key, int64_t def,
                      int64_t value);
bool IniUpdateBool(TJynInifiles& ini, std::string_view section, std::string_view key, bool def,
                   bool value);

}  // namespace zarn
