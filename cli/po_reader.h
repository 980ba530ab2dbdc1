// Reading of gettext ".po" translation files and the translatable texts of zarn-get.
// Entries with an empty msgstr, the fuzzy flag, or a malformed string are skipped.
#pragma once

#include <string>
#include <vector>

namespace zarn {

struct TPoEntry {
  std::string Context;  // msgctxt, "" when absent
  std::string Id;       // msgid
  std::string Str;      // msgstr (msgstr[0] for plural entries)
};

// Entries of a .po text, in file order.
std::vector<TPoEntry> ParsePo(const std::string& text);
// Entries of a file; a missing or unreadable file gives none.
std::vector<TPoEntry> ReadPoFile(const std::string& path);

// ---- Translatable texts --------------------------------------------------------
// Each text has an identifier ("zarnget.rsunknownaction") and its English form.
// An entry replaces the text whose identifier equals its msgctxt or, without msgctxt,
// the text whose English form equals its msgid.

// The current (possibly translated) text of an identifier; the identifier itself when
// no such text is declared.
const std::string& ResStr(const std::string& identifier);

// Applies the entries to the texts; later calls win.
void ApplyTranslations(const std::vector<TPoEntry>& entries);

// <baseDir>/languages/<pattern with the code>; "" for an empty code or one that
// could name a file elsewhere ("/", "\\", "..").
std::string TranslationFilePath(const std::string& baseDir, const std::string& pattern, const std::string& code);

// Translates from <baseDir>/languages/<pattern with the language>, then with the
// language and country, so that the more precise file wins; missing files are skipped.
// pattern holds one "%s" ("zarn-get.%s.po").
void LoadTranslations(const std::string& baseDir, const std::string& pattern,
                      const std::string& language, const std::string& languageCountry);

// Back to the English texts (tests).
void ResetTranslations();

}  // namespace zarn
