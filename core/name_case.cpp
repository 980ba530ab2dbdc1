/*
 * Converts ASCII identifiers between spellings by scanning their bytes, with no locale and no
 * shared state. ToSnakeCase and UnCamelCase hold the rules for where a word starts. UnSnakeCase
 * first joins its words in camel form and EnumCaption first cuts the prefix, then both pass the
 * result to UnCamelCase.
 */
#include "core/name_case.h"

namespace zarn {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsUpper(c) || IsLower(c) || IsDigit(c); }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 32) : c; }

}  // namespace

std::string ToSnakeCase(std::string_view name) {
  std::string out;
  bool prevLower = false, prevDigit = false, prevBoundary = false, sepBefore = false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // Other characters, bytes of UTF-8 letters included, are only remembered: "a--b" gives one
    // underscore and a trailing run gives none.
    if (!IsAlnum(c) && c != '_') {
      sepBefore = true;
      continue;
    }
    char next = i + 1 < name.size() ? name[i + 1] : '\0';
    if (i > 0 && !prevBoundary) {
      // Splits where a capital follows a lower-case letter or digit, where digits start or end,
      // and before the last capital of a run: in XMLParser the P precedes a, giving xml_parser.
      bool split = sepBefore || (IsUpper(c) && (prevLower || prevDigit)) ||
                   (IsLower(c) && prevDigit) || (IsDigit(c) && !prevDigit) ||
                   (IsUpper(c) && !prevLower && IsLower(next));
      if (split) out.push_back('_');
    }
    if (!(c == '_' && prevBoundary)) out.push_back(Lower(c));
    prevBoundary = c == '_' || sepBefore;
    prevLower = IsLower(c);
    prevDigit = IsDigit(c);
    sepBefore = false;
  }
  return out;
}

std::string ToCamelCase(std::string_view name, bool capitalizeFirst) {
  std::string out;
  // prevCapital starts true so that, without capitalizeFirst, the first letter is lowered:
  // UserName gives userName.
  bool capitalizeNext = capitalizeFirst, prevCapital = true;
  for (char c : name) {
    if (!IsAlnum(c)) {
      capitalizeNext = true;
      prevCapital = false;
      continue;
    }
    if (capitalizeNext) {
      out.push_back(Upper(c));
      capitalizeNext = false;
    } else if (prevCapital) {
      out.push_back(Lower(c));
    } else {
      out.push_back(c);
    }
    // Tests the input character, not the one written, so a whole run of capitals is lowered:
    // XMLParser gives Xmlparser.
    prevCapital = IsUpper(c);
    if (IsDigit(c)) capitalizeNext = true;
  }
  return out;
}

std::string UnCamelCase(std::string_view text) {
  std::string out;
  bool firstWord = true;
  size_t i = 0;
  auto startWord = [&]() {
    if (!out.empty() && out.back() != ' ') out.push_back(' ');
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '_') {
      if (i + 1 < text.size() && text[i + 1] == '_') {
        out.append(": ");
        i += 2;
      } else {
        out.append(" - ");
        ++i;
      }
      continue;
    }
    size_t end = i + 1;
    if (IsDigit(c)) {
      while (end < text.size() && IsDigit(text[end])) ++end;
    } else if (IsUpper(c)) {
      if (end < text.size() && IsUpper(text[end])) {
        // A run of capitals; its last one starts the next word when a lower-case letter follows.
        while (end < text.size() && IsUpper(text[end])) ++end;
        // Gives the last capital back: XMLParser yields XML, then Parser. The run has two capitals
        // or more, so the word never becomes empty.
        if (end < text.size() && IsLower(text[end])) --end;
      } else {
        while (end < text.size() && !IsUpper(text[end]) && !IsDigit(text[end]) && text[end] != '_')
          ++end;
      }
    } else {
      while (end < text.size() && !IsUpper(text[end]) && !IsDigit(text[end]) && text[end] != '_')
        ++end;
    }
    std::string_view word = text.substr(i, end - i);
    if (out.empty() || (out.back() != ' ')) startWord();
    // Later words lose their capital only when a lower-case letter follows, so LINE in OnMyLINE
    // and single letters keep theirs.
    if (!firstWord && word.size() > 1 && IsUpper(word[0]) && IsLower(word[1])) {
      out.push_back(Lower(word[0]));
      out.append(word.substr(1));
    } else {
      out.append(word);
    }
    firstWord = false;
    i = end;
  }
  return out;
}

std::string UnSnakeCase(std::string_view text) {
  text = text.substr(0, std::min<size_t>(text.size(), 256));
  std::string camel;
  bool wordStart = true;
  for (char c : text) {
    if (!IsAlnum(c)) {
      wordStart = true;
      continue;
    }
    camel.push_back(wordStart ? Upper(c) : c);
    wordStart = false;
  }
  return UnCamelCase(camel);
}

// A name of lower-case letters alone gives an empty string.
std::string EnumTrimRight(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && IsLower(name[i])) ++i;
  return std::string(name.substr(i));
}

std::string EnumCaption(std::string_view name) { return UnCamelCase(EnumTrimRight(name)); }

}  // namespace zarn
