/*
 * Turns gettext translation text into entries and keeps the table of texts that ResStr reads.
 * ParsePo collects lines in one Pending entry, which Flush checks and moves to the output when the
 * next entry starts. ApplyTranslations writes entries into a process-wide table that is filled
 * with the English texts on first use. LoadTranslations joins both halves for the language file
 * and then the country file. ResStr returns references into the table, so a later load changes the
 * text behind a reference already held.
 */
#include "cli/po_reader.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "cli/resource_strings.h"

namespace zarn {

namespace {

// The quoted string at s[pos..]; nullopt when it is not closed or has a bad escape.
std::optional<std::string> ReadQuoted(const std::string& s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
  if (pos >= s.size() || s[pos] != '"') return std::nullopt;
  std::string out;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      // Only blanks or a carriage return may follow the closing quote: "a" followed by x is
      // rejected as a whole.
      for (size_t j = i + 1; j < s.size(); ++j)
        if (s[j] != ' ' && s[j] != '\t' && s[j] != '\r') return std::nullopt;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    switch (s[i]) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;
}

// current points at one of this object's own strings, the one that continuation lines extend, so a
// Pending must not be copied while it is set.
struct Pending {
  std::string ctxt, id, str;
  bool hasId = false, hasStr = false, fuzzy = false, bad = false;
  std::string* current = nullptr;
};

// The empty id test also drops the header entry of a .po file, whose msgid is "". The reset runs
// for rejected entries too, so no flag or context leaks into the next one.
void Flush(Pending& p, std::vector<TPoEntry>& out) {
  if (p.hasId && p.hasStr && !p.bad && !p.fuzzy && !p.id.empty() && !p.str.empty())
    out.push_back({p.ctxt, p.id, p.str});
  p = Pending{};
}

// The character after the keyword must be a blank or a quote. Hence "msgid" does not match a
// "msgid_plural" line, nor "msgstr" a "msgstr[1]" line, and the caller may test them in either
// order.
bool KeywordLine(const std::string& line, const char* kw, size_t& rest) {
  size_t n = std::char_traits<char>::length(kw);
  if (line.compare(0, n, kw) != 0) return false;
  if (line.size() > n && line[n] != ' ' && line[n] != '\t' && line[n] != '"') return false;
  rest = n;
  return true;
}

}  // namespace

std::vector<TPoEntry> ParsePo(const std::string& text) {
  std::vector<TPoEntry> out;
  Pending p;
  std::istringstream in(text);
  std::string line;
  bool first = true;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos) {
      Flush(p, out);
      continue;
    }
    line.erase(0, start);
    if (line[0] == '#') {
      // A comment starts the next entry once the current one has its msgstr.
      if (p.hasStr || p.hasId) Flush(p, out);
      // Set after the flush, because a flag line stands before the entry it describes.
      if (line.compare(0, 2, "#,") == 0 && line.find("fuzzy") != std::string::npos) p.fuzzy = true;
      continue;
    }
    size_t rest = 0;
    std::string* target = nullptr;
    if (KeywordLine(line, "msgctxt", rest)) {
      if (p.hasStr || p.hasId) Flush(p, out);
      target = &p.ctxt;
    } else if (KeywordLine(line, "msgid", rest)) {
      // A msgid straight after msgctxt does not flush, as neither flag is set yet; that keeps the
      // context with its entry.
      if (p.hasStr || p.hasId) Flush(p, out);
      p.hasId = true;
      target = &p.id;
    } else if (KeywordLine(line, "msgid_plural", rest)) {
      // Without this, continuation lines of the plural text would be appended to the msgid.
      p.current = nullptr;
      continue;
    } else if (KeywordLine(line, "msgstr", rest) || KeywordLine(line, "msgstr[0]", rest)) {
      p.hasStr = true;
      target = &p.str;
    } else if (line.compare(0, 7, "msgstr[") == 0) {
      p.current = nullptr;  // other plural forms are not used
      continue;
    } else if (line[0] == '"') {
      if (!p.current) {
        // After a msgid such a line belongs to a skipped plural form and is ignored; before one it
        // has no owner and spoils the entry.
        if (!p.hasId) p.bad = true;
        continue;
      }
      auto s = ReadQuoted(line, 0);
      if (!s) p.bad = true;
      else *p.current += *s;
      continue;
    } else {
      p.bad = true;
      continue;
    }
    auto s = ReadQuoted(line, rest);
    if (!s) {
      p.bad = true;
      p.current = nullptr;
      continue;
    }
    *target = *s;
    // Long texts often start with an empty string: msgid "" followed by "Hello " and "world" grows
    // to "Hello world".
    p.current = target;
  }
  Flush(p, out);
  return out;
}

std::vector<TPoEntry> ReadPoFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::ostringstream s;
  s << f.rdbuf();
  return ParsePo(s.str());
}

namespace {

// byId holds the current texts and changes with translations. idByEnglish keeps the English keys,
// so a second file still finds a text that the first has replaced.
struct Texts {
  std::map<std::string, std::string> byId;
  std::map<std::string, std::string> idByEnglish;
};

Texts& State() {
  static Texts t = [] {
    Texts s;
    for (const TResourceString& r : ResourceStringTable()) {
      s.byId.emplace(r.Identifier, r.English);
      // emplace keeps the first identifier when several share one English text; the others are
      // reached only through msgctxt.
      s.idByEnglish.emplace(r.English, r.Identifier);
    }
    return s;
  }();
  return t;
}

}  // namespace

const std::string& ResStr(const std::string& identifier) {
  Texts& s = State();
  auto it = s.byId.find(identifier);
  // The result is then the argument itself, so the caller must keep that string alive while using
  // it.
  if (it == s.byId.end()) return identifier;
  return it->second;
}

void ApplyTranslations(const std::vector<TPoEntry>& entries) {
  Texts& s = State();
  for (const TPoEntry& e : entries) {
    if (!e.Context.empty()) {
      auto it = s.byId.find(e.Context);
      if (it != s.byId.end()) it->second = e.Str;
      // An entry with a context is never matched by its English text, even when the context is
      // unknown.
      continue;
    }
    auto id = s.idByEnglish.find(e.Id);
    if (id != s.idByEnglish.end()) s.byId[id->second] = e.Str;
  }
}

std::string TranslationFilePath(const std::string& baseDir, const std::string& pattern, const std::string& code) {
  // The code comes from the command line or a user's ini file: it must not lead
  // out of the languages folder.
  if (code.empty() || code.find_first_of("/\\") != std::string::npos || code.find("..") != std::string::npos ||
      code.find('\0') != std::string::npos)
    return "";
  std::string name = pattern;
  size_t at = name.find("%s");
  if (at != std::string::npos) name.replace(at, 2, code);
  return (std::filesystem::path(baseDir) / "languages" / name).string();
}

void LoadTranslations(const std::string& baseDir, const std::string& pattern,
                      const std::string& language, const std::string& languageCountry) {
  for (const std::string& code : {language, languageCountry}) {
    std::string file = TranslationFilePath(baseDir, pattern, code);
    std::error_code ec;
    if (!file.empty() && std::filesystem::is_regular_file(file, ec)) ApplyTranslations(ReadPoFile(file));
  }
}

void ResetTranslations() {
  Texts& s = State();
  for (const TResourceString& r : ResourceStringTable()) s.byId[r.Identifier] = r.English;
}

}  // namespace zarn
