/*
 * Helpers for UTF-8 text held as bytes: comparing, searching, padding, cutting, splitting and
 * joining, plus whole-file reading and writing and operations on string arrays. Case folding
 * covers ASCII letters alone, so the bytes of other characters compare as they are. Lengths and
 * positions count bytes, except in Utf8Length, Utf8LeadingChars and the padding, which count code
 * points. The functions keep no state between calls, and the file functions report failures by
 * throwing with the saved errno.
 */
#include "core/jynstrings.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/unicode_classes.h"
#include "platform/file.h"
#include "platform/process_info.h"

namespace zarn {

namespace {

// Bytes of multi-byte UTF-8 characters are 0x80 or higher, so neither function can damage them.
inline unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
inline unsigned char Upper(unsigned char c) { return (c >= 'a' && c <= 'z') ? c - 32 : c; }

std::string ErrnoText(int err) { return std::strerror(err); }

// The whole pad is added once per missing character, so a one-character pad reaches length
// exactly: "7" padded left to 3 with "0" gives "007". Text that is already long enough is returned
// uncut.
std::string Pad(std::string_view text, int length, std::string_view pad, bool left) {
  size_t have = Utf8Length(text);
  if (length <= 0 || have >= static_cast<size_t>(length) || pad.empty()) return std::string(text);
  size_t missing = static_cast<size_t>(length) - have;
  std::string fill;
  fill.reserve(missing * pad.size());
  for (size_t i = 0; i < missing; ++i) fill += pad;
  return left ? fill + std::string(text) : std::string(text) + fill;
}

}  // namespace

// ---- Comparisons and searches

bool StrIsOneOf(std::string_view text, TextList items) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == text) return true;
  return false;
}

int StrIndexInArray(std::string_view text, TextList items, bool caseSensitive) {
  // Returns the first match; with caseSensitive false, items differing just in ASCII case count as
  // equal.
  for (size_t i = 0; i < items.size(); ++i)
    if (CompareStrCase(text, items[i], caseSensitive) == 0) return static_cast<int>(i);
  return -1;
}

bool StrInArray(std::string_view text, TextList items, bool caseSensitive) {
  return StrIndexInArray(text, items, caseSensitive) >= 0;
}

// Compares count bytes of both texts from the 1-based position start. Test the result against 0
// for equality: -1 (one text empty) and -2 (bad range, or s1 too short) can also arise as byte
// differences, as "a" against "b" gives -1.
int CompareSubStr(std::string_view s1, std::string_view s2, int start, bool caseSensitive, int count) {
  if (s1.empty() && s2.empty()) return 0;
  if (s1.empty() || s2.empty()) return -1;
  if (count < 1 || start < 1) return -2;
  size_t from = static_cast<size_t>(start) - 1;
  size_t n = static_cast<size_t>(count);
  if (s1.size() < from + n) return -2;
  std::string_view r1 = s1.substr(from, n);
  // substr throws for a position past the end, so an s2 that ends before the range counts as an
  // empty part; the sizes then differ and the result is not 0.
  std::string_view r2 = from < s2.size() ? s2.substr(from, n) : std::string_view();
  if (r1.size() != r2.size())
    return static_cast<int>(r1.size()) - static_cast<int>(r2.size());
  for (size_t i = 0; i < r1.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(r1[i]), b = static_cast<unsigned char>(r2[i]);
    if (!caseSensitive) {
      a = Lower(a);
      b = Lower(b);
    }
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
  }
  return 0;
}

// Length decides first, so this order is not alphabetical: "b" against "aa" gives 1 - 2 = -1, and
// "aa" against "b" gives 1.
int CompareStrCase(std::string_view s1, std::string_view s2, bool caseSensitive) {
  if (s1.size() != s2.size()) {
    // sizes of texts in memory fit an int's range in practice; clamp anyway
    long long d = static_cast<long long>(s1.size()) - static_cast<long long>(s2.size());
    return static_cast<int>(std::clamp<long long>(d, -0x7fffffff, 0x7fffffff));
  }
  if (s1.empty()) return 0;
  return CompareSubStr(s1, s2, 1, caseSensitive, static_cast<int>(s1.size()));
}

// Positions count from 1 so that 0 can mean not found: "LO" in "hello" gives 4. An empty sub is
// never found.
size_t PosText(std::string_view sub, std::string_view text) {
  if (sub.empty() || sub.size() > text.size()) return 0;
  auto it = std::search(text.begin(), text.end(), sub.begin(), sub.end(), [](char a, char b) {
    return Upper(static_cast<unsigned char>(a)) == Upper(static_cast<unsigned char>(b));
  });
  return it == text.end() ? 0 : static_cast<size_t>(it - text.begin()) + 1;
}

// The order of the list decides, not the longest match: for "a.tar.gz" the list ".gz", ".tar.gz"
// gives 0. An empty suffix matches every text.
int StrEndsWithIndex(std::string_view text, TextList suffixes) {
  for (size_t i = 0; i < suffixes.size(); ++i)
    if (text.ends_with(suffixes[i])) return static_cast<int>(i);
  return -1;
}

bool StrEndsWithOne(std::string_view text, TextList suffixes) {
  return StrEndsWithIndex(text, suffixes) >= 0;
}

bool CharInChars(std::string_view chars, char c) { return chars.find(c) != std::string_view::npos; }

bool CharInChars(std::string_view chars, char c, int& index) {
  // Searches from the end, so a character listed twice gives its last position: 'a' in "abca"
  // gives 3.
  size_t at = chars.rfind(c);
  index = at == std::string_view::npos ? -1 : static_cast<int>(at);
  return index >= 0;
}

size_t CharCount(std::string_view text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

bool IsAlphaNumChar(char32_t c) { return IsUnicodeLetterOrDigit(c); }

bool IsDigitChar(char32_t c) { return IsUnicodeDecimalDigit(c); }

char LowerChar(char c) { return static_cast<char>(Lower(static_cast<unsigned char>(c))); }

std::string LowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(Lower(static_cast<unsigned char>(c)));
  return out;
}

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(Upper(static_cast<unsigned char>(c)));
  return out;
}

size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the bit pattern 10xxxxxx; counting the other bytes counts characters,
  // so a two-byte letter adds 1.
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

std::string Utf8LeadingChars(std::string_view text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Cuts where the next character starts, so no sequence is split. In an "a", a two-byte
      // letter and a "b", a count of 2 stops at index 3, the "b".
      if (chars == count) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// ---- Building and cutting

std::string FillStr(char c, int count) {
  return count < 1 ? std::string() : std::string(static_cast<size_t>(count), c);
}

std::string StrPadLeft(std::string_view text, int length, std::string_view pad) {
  return Pad(text, length, pad, true);
}

std::string StrPadRight(std::string_view text, int length, std::string_view pad) {
  return Pad(text, length, pad, false);
}

std::string StrRemoveChars(std::string_view text, std::string_view chars) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (chars.find(c) == std::string_view::npos) out += c;
  return out;
}

std::string ReplaceChar(std::string_view text, char from, char to) {
  std::string out(text);
  std::replace(out.begin(), out.end(), from, to);
  return out;
}

std::string StrCutRight(std::string_view text, int count) {
  // Negative counts are handled before the cast, which would turn them into huge sizes. Cutting 4
  // bytes from "a.txt" leaves "a".
  if (count <= 0) return std::string(text);
  if (static_cast<size_t>(count) >= text.size()) return std::string();
  return std::string(text.substr(0, text.size() - static_cast<size_t>(count)));
}

std::string StrRight(std::string_view text, int count) {
  if (count <= 0) return std::string();
  if (static_cast<size_t>(count) >= text.size()) return std::string(text);
  return std::string(text.substr(text.size() - static_cast<size_t>(count)));
}

std::string TrimControl(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) < 33) ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) < 33) --e;
  return std::string(text.substr(b, e - b));
}

// Removes the first token and its separator from text: "a,b" returns "a" and leaves "b". Without a
// match, or with an empty separator, the whole text is returned and text becomes empty, which is
// how a loop ends.
std::string CutToken(std::string& text, std::string_view separator) {
  size_t at = separator.empty() ? std::string::npos : text.find(separator);
  if (at == std::string::npos) {
    std::string all;
    all.swap(text);
    return all;
  }
  std::string token = text.substr(0, at);
  text.erase(0, at + separator.size());
  return token;
}

std::string StrToken(std::string& text, std::string_view separator) { return CutToken(text, separator); }

TStringArray StrSplit(std::string_view text, std::string_view separator, bool trim, int maxCount) {
  TStringArray out;
  // Walks views instead of cutting a copy, so a long text splits in linear time.
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t at = separator.empty() ? std::string_view::npos : rest.find(separator);
    std::string_view token = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view() : rest.substr(at + separator.size());
    // Tested before trimming, so empty tokens are skipped but blank ones stay: "a, ,b" with trim
    // gives "a", "" and "b".
    if (token.empty()) continue;
    out.push_back(trim ? TrimControl(token) : std::string(token));
    // maxCount limits the tokens that are split off; what remains follows as one more item.
    // "a,b,c,d" with 2 gives "a", "b" and "c,d".
    if (maxCount > 0 && out.size() == static_cast<size_t>(maxCount) && !rest.empty()) {
      out.push_back(trim ? TrimControl(rest) : std::string(rest));
      break;
    }
  }
  return out;
}

TStringArray SplitLines(std::string_view text) {
  TStringArray out;
  size_t i = 0, begin = 0;
  auto flush = [&](size_t end) {
    // Drops empty lines, so item numbers need not match line numbers in the text.
    if (end > begin) out.emplace_back(text.substr(begin, end - begin));
  };
  while (i < text.size()) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      flush(i);
      i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      begin = i;
    } else {
      ++i;
    }
  }
  flush(text.size());
  return out;
}

std::string StrJoin(std::string_view separator, const TStringArray& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

std::string StrArrayJoin(const TStringArray& items, std::string_view separator) {
  return StrJoin(separator, items);
}

// ---- Files

std::string FileToString(const std::string& fileName) {
  platform::File file = platform::File::Open(fileName, platform::OpenMode::kRead);
  if (!file) {
    // Saved first, because building the message may change errno.
    int err = errno;
    throw EFOpenError("Cannot open file \"" + fileName + "\". " + ErrnoText(err), err);
  }
  std::string out;
  if (!file.ReadToEnd(out)) {
    int err = errno;
    throw EFOpenError("Cannot read file \"" + fileName + "\". " + ErrnoText(err), err);
  }
  return out;
}

void StringToFile(const std::string& fileName, std::string_view text, bool append) {
  platform::File file = platform::File::Open(
      fileName, append ? platform::OpenMode::kAppend : platform::OpenMode::kCreateTruncate);
  if (!file) {
    int err = errno;
    throw EFCreateError("Cannot create file \"" + fileName + "\". " + ErrnoText(err), err);
  }
  bool ok = file.WriteAll(text);
  // Saved before Close can overwrite it. A failed Close counts as a failed write, since some write
  // errors are reported just then, but it does not replace an earlier error.
  int err = errno;
  if (!file.Close() && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) throw EFCreateError("Cannot write file \"" + fileName + "\". " + ErrnoText(err), err);
}

// ---- String arrays

bool StrArrayAdd(TStringArray& items, std::string_view text, bool unique, TextList exclusion) {
  // Returns false when nothing was added, be it a duplicate or an excluded text.
  if (unique && StrArrayContains(items, text)) return false;
  if (!exclusion.empty() && StrIsOneOf(text, exclusion)) return false;
  items.emplace_back(text);
  return true;
}

bool StrArrayContains(const TStringArray& items, std::string_view text) {
  return StrArrayIndexOf(items, text) >= 0;
}

int StrArrayIndexOf(const TStringArray& items, std::string_view text) {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == text) return static_cast<int>(i);
  return -1;
}

bool StrArrayDelete(TStringArray& items, std::string_view text, bool all) {
  size_t before = items.size();
  if (all) {
    // text must not be a view into items here, as erasing moves the strings while they are still
    // being compared with it.
    std::erase(items, text);
  } else {
    auto it = std::find(items.begin(), items.end(), text);
    if (it != items.end()) items.erase(it);
  }
  return items.size() != before;
}

bool StrArrayDeleteValues(TStringArray& items, TextList values) {
  bool any = false;
  // The |= still calls StrArrayDelete after a hit; a short-circuiting || would leave later values
  // in the list.
  for (size_t i = 0; i < values.size(); ++i) any |= StrArrayDelete(items, values[i], true);
  return any;
}

TStringArray StrArrayRemoveValues(const TStringArray& items, const TStringArray& exclusion) {
  TStringArray out;
  for (const auto& s : items) {
    // An empty exclusion list means "drop empty strings"; with a filled list, empty strings stay
    // unless it names them.
    bool drop = exclusion.empty() ? s.empty() : StrArrayContains(exclusion, s);
    if (!drop) out.push_back(s);
  }
  return out;
}

TStringArray StrArrayIntersect(const TStringArray& items, const TStringArray& other) {
  TStringArray out;
  // Keeps the order of items and adds one entry per matching pair: "a" against a list holding "a"
  // twice appears twice.
  for (const auto& s : items)
    for (const auto& o : other)
      if (s == o) out.push_back(s);
  return out;
}

void StrArrayAppend(TStringArray& items, TextList values) {
  for (size_t i = 0; i < values.size(); ++i) items.emplace_back(values[i]);
}

void StrArrayMerge(TStringArray& items, TextList values) {
  // Checks against the growing list, so a value repeated in values is added once; duplicates
  // already in items stay.
  for (size_t i = 0; i < values.size(); ++i)
    if (!StrArrayContains(items, values[i])) items.emplace_back(values[i]);
}

std::string HexLower(const void* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out(size * 2, '\0');
  for (size_t i = 0; i < size; ++i) {
    // The high half of the byte comes first: 0xAF splits into 10 and 15 and gives "af".
    out[2 * i] = kDigits[p[i] >> 4];
    out[2 * i + 1] = kDigits[p[i] & 15];
  }
  return out;
}

}  // namespace zarn
