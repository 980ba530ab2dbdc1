#include "core/jynstrings.h"
#include "core/mustache_helpers.h"

#include "core/names_dates.h"
#include "core/utf8_encode.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pcre2.h>
#include <wctype.h>

#include <algorithm>
#include <clocale>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>

#include "core/expression.h"
#include "core/format_str.h"
#include "core/http_fetch_hook.h"
#include "core/json_utils.h"
#include "core/name_case.h"
#include "core/totp.h"
#include "core/uzarnmustache.h"
#include "platform/c_runtime.h"
#include "platform/locale_formats.h"

namespace zarn {

// ---- Registry -------------------------------------------------------------------

namespace {

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

void TMustacheHelpers::Register(std::string_view name, TMustacheHelper helper) {
  std::string key = LowerAscii(name);
  for (TEntry& e : entries_) {
    if (e.key == key) {
      e.name = std::string(name);
      e.helper = helper;
      return;
    }
  }
  entries_.push_back({std::string(name), std::move(key), helper});
}

TMustacheHelper TMustacheHelpers::Find(std::string_view name) const {
  if (name.size() > 32) return nullptr;
  char key[33];
  for (size_t i = 0; i < name.size(); ++i)
    key[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
  std::string_view k(key, name.size());
  for (const TEntry& e : entries_) {
    if (e.key == k) return e.helper;
  }
  return nullptr;
}

std::vector<std::string> TMustacheHelpers::Names() const {
  std::vector<std::string> names;
  for (const TEntry& e : entries_) names.push_back(e.name);
  return names;
}

Json CallMustacheHelper(TMustacheHelper helper, const Json& value) noexcept {
  try {
    return helper(value);
  } catch (...) {
    return nullptr;
  }
}

// ---- Shared conversions -------------------------------------------------------------

namespace {

std::string Text(const Json& v) { return MustacheValueText(&v); }

std::optional<int64_t> IntegerOf(const Json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

int64_t IntOrZero(const Json& v) {
  if (auto i = IntegerOf(v)) return *i;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (!s.empty() && end && *end == '\0' && errno == 0) return n;
  }
  return 0;
}

// Arguments of a helper: the array of several, or the one value.
bool Args(const Json& v, size_t minCount, size_t maxCount) {
  return v.is_array() && v.size() >= minCount && v.size() <= maxCount;
}

// Decodes one UTF-8 sequence; invalid bytes come back one by one.
size_t Utf8Length(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

std::vector<std::string_view> Utf8Chars(std::string_view s) {
  std::vector<std::string_view> chars;
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Length(s, i);
    chars.push_back(s.substr(i, n));
    i += n;
  }
  return chars;
}

uint32_t DecodeUtf8(std::string_view ch) {
  unsigned char c = static_cast<unsigned char>(ch[0]);
  if (ch.size() == 1) return c;
  uint32_t cp = c & (0x7F >> ch.size());
  for (size_t k = 1; k < ch.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(ch[k]) & 0x3F);
  return cp;
}

std::string CompactJson(const Json& v, bool ascii) {
  return v.dump(-1, ' ', ascii, Json::error_handler_t::replace);
}

const Json* WalkPath(const Json& root, std::string_view path) {
  const Json* cur = &root;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// ---- Dates --------------------------------------------------------------------------

constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as a TDateTime


// Unix seconds (UTC) and milliseconds of a TDateTime number or an ISO text.
std::optional<std::pair<int64_t, int>> UtcInstant(const Json& v) {
  double days;
  if (v.is_number()) {
    days = v.get<double>();
    if (!std::isfinite(days)) return std::nullopt;
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0, n = 0;
    if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
    size_t p = 10;
    double frac = 0;
    int offsetMinutes = 0;
    if (p < s.size() && (s[p] == 'T' || s[p] == ' ')) {
      int m = 0;
      if (std::sscanf(s.c_str() + p + 1, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return std::nullopt;
      p += 6;
      if (p < s.size() && s[p] == ':') {
        if (std::sscanf(s.c_str() + p + 1, "%2d%n", &se, &m) != 1 || m != 2) return std::nullopt;
        p += 3;
      }
      if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
        double scale = 0.1;
        for (++p; p < s.size() && std::isdigit(static_cast<unsigned char>(s[p])); ++p) {
          frac += (s[p] - '0') * scale;
          scale /= 10;
        }
      }
      if (p < s.size() && s[p] == 'Z') {
        ++p;
      } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
        int oh = 0, om = 0;
        int sign = s[p] == '-' ? -1 : 1;
        if (std::sscanf(s.c_str() + p + 1, "%2d:%2d%n", &oh, &om, &m) == 2 && m == 5) p += 6;
        else if (std::sscanf(s.c_str() + p + 1, "%2d%2d%n", &oh, &om, &m) == 2 && m == 4) p += 5;
        else return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
      }
    }
    if (p != s.size()) return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return std::nullopt;
    if (y < 1 || y > 9999) return std::nullopt;
    int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offsetMinutes * 60;
    return std::make_pair(secs, static_cast<int>(frac * 1000));
  } else {
    return std::nullopt;
  }
  // 0001-01-01 and 9999-12-31 as TDateTime.
  if (days < -693593.0 || days >= 2958466.0) return std::nullopt;
  double ms = std::round((days - kUnixEpochDays) * 86400000.0);
  int64_t total = static_cast<int64_t>(ms);
  int64_t secs = total >= 0 ? total / 1000 : -((-total + 999) / 1000);
  return std::make_pair(secs, static_cast<int>(total - secs * 1000));
}

struct TCivil {
  int year, month, day, hour, minute, second, msec, weekday;
};

TCivil CivilOf(int64_t secs, int msec, bool local) {
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (local) platform::LocalTime(t, tm);
  else platform::UtcTime(t, tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, msec,
          tm.tm_wday};
}

bool CLocaleTime() {
  const char* name = std::setlocale(LC_TIME, nullptr);
  return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0;
}

std::string StrfTime(const TCivil& c, const char* format) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.weekday;
  char buffer[256];
  size_t n = std::strftime(buffer, sizeof buffer, format, &tm);
  return std::string(buffer, n);
}

enum class TDateParts { kDateTime, kDate, kTime };

std::string LocaleDateText(const TCivil& c, TDateParts parts) {
  bool plain = CLocaleTime();
  std::string date = StrfTime(c, plain ? "%Y-%m-%d" : platform::LocaleDateFormat().c_str());
  std::string time = StrfTime(c, plain ? "%H:%M:%S" : platform::LocaleTimeFormat().c_str());
  switch (parts) {
    case TDateParts::kDate: return date;
    case TDateParts::kTime: return time;
    default: return date + " " + time;
  }
}

Json DateHelper(const Json& v, bool local, TDateParts parts) {
  auto instant = UtcInstant(v);
  if (!instant) return nullptr;
  TCivil c = CivilOf(instant->first, instant->second, local);
  if (c.year < 1 || c.year > 9999) return nullptr;
  return LocaleDateText(c, parts);
}

std::string Pad2(int v) {
  char b[16];
  std::snprintf(b, sizeof b, "%02d", v);
  return b;
}

// FormatDateTime-style tokens: yyyy yy mm m dd d hh h nn n ss s zzz, "..." literals.
std::string FormatDateTokens(const TCivil& c, std::string_view fmt) {
  std::string out;
  size_t i = 0;
  auto count = [&](char ch) {
    size_t n = 0;
    while (i + n < fmt.size() && std::tolower(static_cast<unsigned char>(fmt[i + n])) == ch) ++n;
    return n;
  };
  while (i < fmt.size()) {
    char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i])));
    if (fmt[i] == '"' || fmt[i] == '\'') {
      char quote = fmt[i];
      size_t end = fmt.find(quote, i + 1);
      if (end == std::string_view::npos) end = fmt.size();
      out.append(fmt.substr(i + 1, end - i - 1));
      i = std::min(end + 1, fmt.size());
      continue;
    }
    size_t n = count(ch);
    char b[16];
    switch (ch) {
      case 'y':
        if (n >= 3) std::snprintf(b, sizeof b, "%04d", c.year);
        else std::snprintf(b, sizeof b, "%02d", c.year % 100);
        out.append(b);
        break;
      case 'm': out.append(n >= 2 ? Pad2(c.month) : std::to_string(c.month)); break;
      case 'd': out.append(n >= 2 ? Pad2(c.day) : std::to_string(c.day)); break;
      case 'h': out.append(n >= 2 ? Pad2(c.hour) : std::to_string(c.hour)); break;
      case 'n': out.append(n >= 2 ? Pad2(c.minute) : std::to_string(c.minute)); break;
      case 's': out.append(n >= 2 ? Pad2(c.second) : std::to_string(c.second)); break;
      case 'z':
        std::snprintf(b, sizeof b, n >= 3 ? "%03d" : "%d", c.msec);
        out.append(b);
        break;
      default:
        out.push_back(fmt[i]);
        n = 1;
        break;
    }
    i += n;
  }
  return out;
}

// ---- Encodings and digests ----------------------------------------------------------

const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) | static_cast<unsigned char>(in[i + 2]);
    out.push_back(kB64[n >> 18]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(kB64[(n >> 6) & 63]);
    out.push_back(kB64[n & 63]);
  }
  if (i < in.size()) {
    uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kB64[n >> 18]);
    out.push_back(kB64[(n >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kB64[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  while (!in.empty() && in.back() == '=') in.remove_suffix(1);
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    const char* p = std::strchr(kB64, c);
    if (!p || c == '\0') return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

Json Digest(const Json& v, const EVP_MD* md) {
  std::string text = Text(v);
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), hash, &len, md, nullptr) != 1) return nullptr;
  return HexLower(hash, len);
}


// ---- Text to HTML -------------------------------------------------------------------

bool StartsWithUrl(std::string_view s, size_t i) {
  return s.compare(i, 7, "http://") == 0 || s.compare(i, 8, "https://") == 0;
}

size_t UrlEnd(std::string_view s, size_t i) {
  size_t end = i;
  while (end < s.size() && !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != '<' &&
         s[end] != '>' && s[end] != '"' && s[end] != '\'')
    ++end;
  while (end > i && std::strchr(".,;:!?)", s[end - 1])) --end;
  return end;
}

void AppendLink(std::string& out, std::string_view url, std::string_view label) {
  out.append("<a href=\"").append(HtmlEscape(url)).append("\">").append(HtmlEscape(label)).append("</a>");
}

// Escapes text and turns http(s) URLs into links.
std::string LinkedText(std::string_view s) {
  std::string out;
  size_t i = 0, run = 0;
  while (i < s.size()) {
    if ((s[i] == 'h') && StartsWithUrl(s, i) && (i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1])))) {
      out.append(HtmlEscape(s.substr(run, i - run)));
      size_t end = UrlEnd(s, i);
      AppendLink(out, s.substr(i, end - i), s.substr(i, end - i));
      i = run = end;
    } else {
      ++i;
    }
  }
  out.append(HtmlEscape(s.substr(run)));
  return out;
}

// Inline marks of one line: code spans first, then emphasis, links and URLs.
std::string InlineMarkup(std::string_view s, bool markdown) {
  std::string out;
  size_t i = 0;
  auto flushText = [&](std::string_view t) { out.append(LinkedText(t)); };
  size_t run = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '`') {
      size_t end = s.find('`', i + 1);
      if (end != std::string_view::npos) {
        flushText(s.substr(run, i - run));
        out.append("<code>").append(HtmlEscape(s.substr(i + 1, end - i - 1))).append("</code>");
        i = run = end + 1;
        continue;
      }
    } else if (markdown && c == '*' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t end = s.find("**", i + 2);
      if (end != std::string_view::npos && end > i + 2) {
        flushText(s.substr(run, i - run));
        out.append("<strong>").append(InlineMarkup(s.substr(i + 2, end - i - 2), markdown)).append("</strong>");
        i = run = end + 2;
        continue;
      }
    } else if (c == '*' || c == '_') {
      size_t end = s.find(c, i + 1);
      if (end != std::string_view::npos && end > i + 1 && !(markdown && c == '_')) {
        flushText(s.substr(run, i - run));
        const char* tag = (!markdown && c == '*') ? "strong" : "em";
        out.append("<").append(tag).append(">")
            .append(InlineMarkup(s.substr(i + 1, end - i - 1), markdown))
            .append("</").append(tag).append(">");
        i = run = end + 1;
        continue;
      }
    } else if (markdown && c == '[') {
      size_t close = s.find("](", i + 1);
      size_t paren = close == std::string_view::npos ? close : s.find(')', close + 2);
      if (paren != std::string_view::npos && StartsWithUrl(s, close + 2)) {
        flushText(s.substr(run, i - run));
        AppendLink(out, s.substr(close + 2, paren - close - 2), s.substr(i + 1, close - i - 1));
        i = run = paren + 1;
        continue;
      }
    }
    ++i;
  }
  flushText(s.substr(run));
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('\n', start);
    std::string_view line = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

bool BlankLine(std::string_view l) {
  return std::all_of(l.begin(), l.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)); });
}

std::string BlocksToHtml(std::string_view text, bool markdown) {
  std::string out;
  std::vector<std::string_view> lines = Lines(text);
  std::string paragraph;
  const char* list = nullptr;
  auto closeParagraph = [&]() {
    if (!paragraph.empty()) out.append("<p>").append(paragraph).append("</p>\n");
    paragraph.clear();
  };
  auto closeList = [&]() {
    if (list) out.append("</").append(list).append(">\n");
    list = nullptr;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view l = lines[i];
    if (markdown && l.rfind("```", 0) == 0) {
      closeParagraph();
      closeList();
      out.append("<pre><code>");
      for (++i; i < lines.size() && lines[i].rfind("```", 0) != 0; ++i)
        out.append(HtmlEscape(lines[i])).append("\n");
      out.append("</code></pre>\n");
      continue;
    }
    if (BlankLine(l)) {
      closeParagraph();
      closeList();
      continue;
    }
    if (markdown && l[0] == '#') {
      size_t level = 0;
      while (level < l.size() && l[level] == '#') ++level;
      if (level <= 6 && level < l.size() && l[level] == ' ') {
        closeParagraph();
        closeList();
        std::string tag = "h" + std::to_string(level);
        out.append("<" + tag + ">").append(InlineMarkup(l.substr(level + 1), true)).append("</" + tag + ">\n");
        continue;
      }
    }
    const char* kind = nullptr;
    std::string_view item;
    if ((l.rfind("* ", 0) == 0) || (markdown && l.rfind("- ", 0) == 0)) {
      kind = "ul";
      item = l.substr(2);
    } else if (markdown) {
      size_t d = 0;
      while (d < l.size() && std::isdigit(static_cast<unsigned char>(l[d]))) ++d;
      if (d > 0 && d + 1 < l.size() && l[d] == '.' && l[d + 1] == ' ') {
        kind = "ol";
        item = l.substr(d + 2);
      }
    }
    if (kind) {
      closeParagraph();
      if (list != kind) {
        closeList();
        list = kind;
        out.append("<").append(kind).append(">\n");
      }
      out.append("<li>").append(InlineMarkup(item, markdown)).append("</li>\n");
      continue;
    }
    closeList();
    if (!paragraph.empty()) paragraph.append("\n");
    paragraph.append(InlineMarkup(l, markdown));
  }
  closeParagraph();
  closeList();
  return out;
}

// ---- Text helpers -----------------------------------------------------------------------

locale_t Utf8Locale() {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

std::string MapCase(std::string_view s, bool upper) {
  std::string out;
  locale_t loc = Utf8Locale();
  for (std::string_view ch : Utf8Chars(s)) {
    if (ch.size() == 1 && static_cast<unsigned char>(ch[0]) >= 0x80) {
      out.append(ch);
      continue;
    }
    uint32_t cp = DecodeUtf8(ch);
    wint_t mapped = loc ? (upper ? towupper_l(cp, loc) : towlower_l(cp, loc))
                        : (cp < 0x80 ? (upper ? std::toupper(cp) : std::tolower(cp)) : cp);
    AppendUtf8(out, static_cast<uint32_t>(mapped));
  }
  return out;
}

bool GlobMatch(std::string_view text, std::string_view pattern, bool noCase) {
  std::vector<std::string_view> t = Utf8Chars(text), p = Utf8Chars(pattern);
  auto eq = [&](std::string_view a, std::string_view b) {
    if (!noCase) return a == b;
    return MapCase(a, false) == MapCase(b, false);
  };
  // Matches one [set] at p[pi]; returns the index after it, or 0 when malformed.
  auto setMatch = [&](size_t pi, std::string_view ch, bool& hit) -> size_t {
    size_t i = pi + 1;
    bool negate = i < p.size() && (p[i] == "!" || p[i] == "^");
    if (negate) ++i;
    hit = false;
    bool first = true;
    for (; i < p.size() && (first || p[i] != "]"); ++i, first = false) {
      if (i + 2 < p.size() && p[i + 1] == "-" && p[i + 2] != "]") {
        uint32_t lo = DecodeUtf8(p[i]), hi = DecodeUtf8(p[i + 2]), c = DecodeUtf8(ch);
        if (noCase) c = DecodeUtf8(MapCase(ch, false)), lo = DecodeUtf8(MapCase(p[i], false)),
                    hi = DecodeUtf8(MapCase(p[i + 2], false));
        if (c >= lo && c <= hi) hit = true;
        i += 2;
      } else if (eq(p[i], ch)) {
        hit = true;
      }
    }
    if (i >= p.size()) return 0;
    if (negate) hit = !hit;
    return i + 1;
  };
  size_t ti = 0, pi = 0, starP = std::string::npos, starT = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == "*") {
      starP = pi++;
      starT = ti;
      continue;
    }
    if (pi < p.size()) {
      if (p[pi] == "?") {
        ++pi, ++ti;
        continue;
      }
      if (p[pi] == "[") {
        bool hit;
        size_t next = setMatch(pi, t[ti], hit);
        if (next && hit) {
          pi = next, ++ti;
          continue;
        }
        if (!next && eq(p[pi], t[ti])) {
          ++pi, ++ti;
          continue;
        }
      } else if (eq(p[pi], t[ti])) {
        ++pi, ++ti;
        continue;
      }
    }
    if (starP == std::string::npos) return false;
    pi = starP + 1;
    ti = ++starT;
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  return pi == p.size();
}

Json RegexMatch(const Json& v, bool noCase) {
  if (!Args(v, 2, 2)) return nullptr;
  std::string text = Text(v[0]), pattern = Text(v[1]);
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | (noCase ? PCRE2_CASELESS : 0);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   options, &error, &offset, nullptr);
  if (!code) return nullptr;
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  pcre2_set_match_limit(context, 1000000);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.c_str()), text.size(), 0, 0, data, context);
  pcre2_match_context_free(context);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return nullptr;
  return true;
}

// Short size text: 1536 -> "1.5 KB", 900 -> "0.8 KB", 0 -> "0 B".
std::string ShortSizeText(int64_t size, bool noSpace) {
  if (size < 0) return "";
  static const char* const kLetters[] = {"", "K", "M", "G", "T", "P"};
  int scale = 0;
  __int128 unit = 1;
  for (int s = 1; s <= 5; ++s) {
    __int128 next = unit * 1024;
    if (static_cast<__int128>(size) * 8 >= next * 7) {
      scale = s;
      unit = next;
    } else {
      break;
    }
  }
  // Hundredths, a remainder of exactly one half rounding down.
  __int128 num = static_cast<__int128>(size) * 200 - unit;
  __int128 hundredths = num <= 0 ? 0 : (num + 2 * unit - 1) / (2 * unit);
  int64_t whole = static_cast<int64_t>(hundredths / 100);
  int decimal = static_cast<int>((hundredths / 10) % 10);
  std::string out = std::to_string(whole);
  if (decimal) out += "." + std::to_string(decimal);
  if (!noSpace) out += " ";
  return out + kLetters[scale] + "B";
}

bool IsNumber(const Json& v) { return v.is_number(); }

int CompareForIf(const Json& a, const Json& b) {
  if (IsNumber(a) && IsNumber(b)) {
    auto ia = IntegerOf(a), ib = IntegerOf(b);
    if (ia && ib) return *ia < *ib ? -1 : *ia > *ib ? 1 : 0;
    double da = a.get<double>(), db = b.get<double>();
    return da < db ? -1 : da > db ? 1 : 0;
  }
  int c = Text(a).compare(Text(b));
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

struct TProduct {
  bool isInt = true;
  int64_t i = 1;
  double d = 1;
  bool any = false;
  void Add(const Json& v) {
    if (!v.is_number()) return;
    any = true;
    auto n = IntegerOf(v);
    if (isInt && n && !__builtin_mul_overflow(i, *n, &i)) {
      d *= static_cast<double>(*n);
      return;
    }
    if (isInt) d = static_cast<double>(i);
    isInt = false;
    d *= v.get<double>();
  }
  Json Result() const {
    if (!any) return nullptr;
    return isInt ? Json(i) : Json(d);
  }
};

// ---- The standard helpers -----------------------------------------------------------------

Json hDateTimeToText(const Json& v) { return DateHelper(v, false, TDateParts::kDateTime); }
Json hDateToText(const Json& v) { return DateHelper(v, false, TDateParts::kDate); }
Json hDateFmt(const Json& v) {
  if (!Args(v, 2, 2) || !v[1].is_string()) return nullptr;
  auto instant = UtcInstant(v[0]);
  if (!instant) return nullptr;
  return FormatDateTokens(CivilOf(instant->first, instant->second, false), v[1].get_ref<const std::string&>());
}
Json hTimeLogToText(const Json& v) {
  auto secs = IntegerOf(v);
  // 0001-01-01 .. 9999-12-31 in Unix seconds.
  if (!secs || *secs < -62135596800LL || *secs > 253402300799LL) return nullptr;
  TCivil c = CivilOf(*secs, 0, false);
  return FormatDateTokens(c, "yyyy-mm-dd hh:nn:ss");
}
Json hToJson(const Json& v) { return CompactJson(v, false); }
Json hJsonQuote(const Json& v) { return CompactJson(Json(Text(v)), false); }
Json hJsonQuoteUri(const Json& v) { return PercentEncode(CompactJson(Json(Text(v)), false)); }
Json hWikiToHtml(const Json& v) { return BlocksToHtml(Text(v), false); }
Json hMarkdownToHtml(const Json& v) { return BlocksToHtml(Text(v), true); }
Json hSimpleToHtml(const Json& v) {
  std::string out;
  std::string text = Text(v);
  std::vector<std::string_view> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.append("<br>");
    out.append(LinkedText(lines[i]));
  }
  return out;
}
Json hMatch(const Json& v) { return RegexMatch(v, false); }
Json hMatchI(const Json& v) { return RegexMatch(v, true); }
Json hGlob(const Json& v) {
  if (!Args(v, 2, 2)) return nullptr;
  return GlobMatch(Text(v[0]), Text(v[1]), false);
}
Json hGlobI(const Json& v) {
  if (!Args(v, 2, 2)) return nullptr;
  return GlobMatch(Text(v[0]), Text(v[1]), true);
}
Json hLower(const Json& v) { return MapCase(Text(v), false); }
Json hUpper(const Json& v) { return MapCase(Text(v), true); }
Json hCamelCase(const Json& v) { return ToCamelCase(Text(v), true); }
Json hSnakeCase(const Json& v) { return ToSnakeCase(Text(v)); }
Json hKebabCase(const Json& v) {
  std::string s = ToSnakeCase(Text(v));
  std::replace(s.begin(), s.end(), '_', '-');
  return s;
}
Json hDotCase(const Json& v) {
  std::string s = ToSnakeCase(Text(v));
  std::replace(s.begin(), s.end(), '_', '.');
  return s;
}
Json hTitleCase(const Json& v) {
  std::string s = Text(v), out;
  bool start = true;
  for (std::string_view ch : Utf8Chars(s)) {
    if (ch == " ") {
      start = true;
      out.append(ch);
    } else if (start) {
      out.append(MapCase(ch, true));
      start = false;
    } else {
      out.append(ch);
    }
  }
  return out;
}
Json hEnumTrim(const Json& v) { return EnumCaption(Text(v)); }
Json hEnumTrimRight(const Json& v) { return EnumTrimRight(Text(v)); }
Json hPowerOfTwo(const Json& v) {
  auto n = IntegerOf(v);
  if (!n || *n < 0 || *n > 62) return nullptr;
  return static_cast<int64_t>(1) << *n;
}
Json hEquals(const Json& v) {
  if (!Args(v, 2, 2)) return nullptr;
  return SOEquals(v[0], v[1]);
}
Json hIf(const Json& v) {
  if (v.is_array() && v.size() == 3 && v[1].is_string()) {
    const std::string& op = v[1].get_ref<const std::string&>();
    if (op == "=" || op == "<>" || op == "<" || op == ">" || op == "<=" || op == ">=") {
      int c = CompareForIf(v[0], v[2]);
      if (op == "=") return c == 0;
      if (op == "<>") return c != 0;
      if (op == "<") return c < 0;
      if (op == ">") return c > 0;
      if (op == "<=") return c <= 0;
      return c >= 0;
    }
  }
  return MustacheTruthy(&v);
}
Json hNewGuid(const Json&) {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return nullptr;
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}
Json hExtractFileName(const Json& v) {
  std::string s = Text(v);
  size_t slash = s.find_last_of("/\\");
  return slash == std::string::npos ? s : s.substr(slash + 1);
}
Json hHumanBytes(const Json& v) {
  auto n = IntegerOf(v);
  if (!n) return nullptr;
  return ShortSizeText(*n, false);
}
Json hSub(const Json& v) {
  if (!Args(v, 3, 3)) return nullptr;
  auto start = IntegerOf(v[1]), length = IntegerOf(v[2]);
  if (!start || !length || *start < 0 || *length < 0) return nullptr;
  std::string text = Text(v[0]);
  std::vector<std::string_view> chars = Utf8Chars(text);
  std::string out;
  for (size_t i = static_cast<size_t>(std::min<int64_t>(*start, chars.size()));
       i < chars.size() && static_cast<int64_t>(i) < *start + *length; ++i)
    out.append(chars[i]);
  return out;
}
Json hValues(const Json& v) {
  if (v.is_array()) return v;
  if (!v.is_object()) return nullptr;
  Json out = Json::array();
  for (const Json& item : v) out.push_back(item);
  return out;
}
Json hKeys(const Json& v) {
  if (!v.is_object()) return nullptr;
  Json out = Json::array();
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  return out;
}
Json hProduct(const Json& v) {
  TProduct p;
  if (v.is_array()) {
    for (const Json& item : v) p.Add(item);
  } else {
    p.Add(v);
  }
  return p.Result();
}
Json hProductValue(const Json& v) {
  if (!Args(v, 2, 2) || !v[0].is_structured()) return nullptr;
  std::string key = Text(v[1]);
  TProduct p;
  for (const Json& item : v[0]) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it != item.end()) p.Add(*it);
  }
  return p.Result();
}

// ---- The product's helpers --------------------------------------------------------------

Json hTOJSON2(const Json& v) {
  if (v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty())) return nullptr;
  if (v.is_structured()) return CompactJson(v, true);
  return CompactJson(v, false);
}

Json HttpHelper(const Json& v, bool post, bool verify) {
  std::string url;
  THttpFetchRequest request;
  if (post) {
    if (!Args(v, 2, 2)) return nullptr;
    url = Text(v[0]);
    request.method = "POST";
    request.body = Text(v[1]);
    request.contentType = "application/json";
  } else if (v.is_array()) {
    for (const Json& part : v) url += Text(part);
  } else {
    url = Text(v);
  }
  if (url.empty()) return nullptr;
  request.url = url;
  request.accept = "application/json";
  request.verifyCert = verify;
  request.timeoutMs = 1000;
  request.noProxy = true;
  THttpFetchResponse response = HttpFetch(request);
  if (response.status < 100 || response.status >= 400) return nullptr;
  std::string type = LowerAscii(response.contentType);
  if (type.find("json") != std::string::npos) {
    Json doc = ReadJson(response.body);
    if (!doc.is_discarded()) return doc;
  }
  return response.body;
}
Json hHTTPGET(const Json& v) { return HttpHelper(v, false, false); }
Json hHTTPGETSAFE(const Json& v) { return HttpHelper(v, false, true); }
Json hHTTPPOST(const Json& v) { return HttpHelper(v, true, false); }
Json hHTTPPOSTSAFE(const Json& v) { return HttpHelper(v, true, true); }

std::string JoinItems(const Json& list, const std::string& sep) {
  std::string out;
  bool first = true;
  if (list.is_object()) {
    for (auto it = list.begin(); it != list.end(); ++it) {
      if (!first) out += sep;
      out += it.key();
      first = false;
    }
  } else if (list.is_array()) {
    for (const Json& item : list) {
      if (!first) out += sep;
      out += Text(item);
      first = false;
    }
  } else {
    out = Text(list);
  }
  return out;
}

Json hJOIN(const Json& v) {
  if (v.is_array() && v.size() == 2 && v[0].is_structured() && v[1].is_string())
    return JoinItems(v[0], v[1].get_ref<const std::string&>());
  if (v.is_structured()) return JoinItems(v, ",");
  return nullptr;
}

Json hJOINVALUES(const Json& v) {
  if (!Args(v, 2, 3) || !v[0].is_structured()) return nullptr;
  std::string sep = Text(v[1]), out;
  bool first = true;
  auto add = [&](const std::string& s) {
    if (!first) out += sep;
    out += s;
    first = false;
  };
  if (v.size() == 2) {
    if (!v[0].is_object()) return nullptr;
    for (const Json& item : v[0]) add(Text(item));
    return out;
  }
  std::string key = Text(v[2]);
  for (const Json& item : v[0]) {
    if (!item.is_object()) continue;
    auto it = item.find(key);
    if (it != item.end()) add(Text(*it));
  }
  return out;
}

Json hGET(const Json& v) {
  if (!Args(v, 3, 3) || !v[0].is_object()) return nullptr;
  const Json* found = WalkPath(v[0], Text(v[1]));
  return found ? *found : v[2];
}

Json hCOUNT(const Json& v) {
  if (!v.is_structured()) return nullptr;
  return static_cast<int64_t>(v.size());
}

constexpr int64_t kMaxPadWidth = 65536;

Json Pad(const Json& v, bool left) {
  try {
    if (!Args(v, 2, 3)) return "";
    std::string text = Text(v[0]);
    std::string flat;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        flat.push_back(' ');
        ++i;
      } else if ((!left && text[i] == '\n') || (left && text[i] == '\r')) {
        flat.push_back(' ');
      } else {
        flat.push_back(text[i]);
      }
    }
    int64_t width = IntOrZero(v[1]);
    if (width < 0 || width > kMaxPadWidth) return "";
    std::string padChar = " ";
    if (v.size() == 3) {
      std::string p = Text(v[2]);
      if (!p.empty()) padChar = p.substr(0, Utf8Length(p, 0));
    }
    std::vector<std::string_view> chars = Utf8Chars(flat);
    int64_t length = static_cast<int64_t>(chars.size());
    if (width < length) {
      if (width == 0) return "";
      std::string out;
      for (int64_t i = 0; i < width - 1; ++i) out.append(chars[i]);
      return out + "*";
    }
    std::string fill;
    for (int64_t i = length; i < width; ++i) fill += padChar;
    return left ? fill + flat : flat + fill;
  } catch (...) {
    return "";
  }
}
Json hPAD(const Json& v) { return Pad(v, false); }
Json hPADLEFT(const Json& v) { return Pad(v, true); }

Json hLOCALDATETIME(const Json& v) { return DateHelper(v, true, TDateParts::kDateTime); }
Json hLOCALDATE(const Json& v) { return DateHelper(v, true, TDateParts::kDate); }
Json hLOCALTIME(const Json& v) { return DateHelper(v, true, TDateParts::kTime); }

Json FirstOrLast(const Json& v, bool first) {
  if (!Args(v, 2, 2) || !v[0].is_array()) return nullptr;
  auto n = IntegerOf(v[1]);
  if (!n) return nullptr;
  const Json& a = v[0];
  int64_t count = static_cast<int64_t>(a.size());
  int64_t take = std::clamp<int64_t>(*n, 0, count);
  Json out = Json::array();
  int64_t from = first ? 0 : count - take;
  for (int64_t i = from; i < from + take; ++i) out.push_back(a[i]);
  return out;
}
Json hFIRST(const Json& v) { return FirstOrLast(v, true); }
Json hLAST(const Json& v) { return FirstOrLast(v, false); }

Json hSLICE(const Json& v) {
  if (!Args(v, 3, 3) || !v[0].is_array()) return nullptr;
  auto s = IntegerOf(v[1]), e = IntegerOf(v[2]);
  if (!s || !e) return nullptr;
  const Json& a = v[0];
  int64_t count = static_cast<int64_t>(a.size());
  int64_t start = *s, end = *e;
  if (start <= 0 && end >= count) return a;
  if (start < 0) start += count;
  if (start < 0) start = 0;
  if (start > count - 1) start = count - 1;
  if (end <= 0) end += count;
  if (end > count) end = count;
  Json out = Json::array();
  for (int64_t i = std::max<int64_t>(start, 0); i < end; ++i) out.push_back(a[i]);
  return out;
}

Json hB64ENCODE(const Json& v) { return Base64Encode(Text(v)); }
Json hB64DECODE(const Json& v) {
  if (!v.is_string()) return nullptr;
  auto decoded = Base64Decode(v.get_ref<const std::string&>());
  if (!decoded) return nullptr;
  return *decoded;
}
Json hSHA256(const Json& v) { return Digest(v, EVP_sha256()); }
Json hSHA1(const Json& v) { return Digest(v, EVP_sha1()); }
Json hMD5(const Json& v) { return Digest(v, EVP_md5()); }

Json hCHR(const Json& v) {
  std::string out;
  auto add = [&](const Json& item) {
    auto code = IntegerOf(item);
    if (!code || *code < 0 || *code > 255) return false;
    out.push_back(static_cast<char>(*code));
    return true;
  };
  if (v.is_array()) {
    for (const Json& item : v) {
      if (!add(item)) return nullptr;
    }
  } else if (!add(v)) {
    return nullptr;
  }
  return out;
}

std::string CsvValue(const Json* value) {
  if (value) {
    if (value->is_number_float()) return CompactJson(*value, false);
    if (auto n = IntegerOf(*value);
        n && *n >= std::numeric_limits<int32_t>::min() && *n <= std::numeric_limits<int32_t>::max())
      return std::to_string(*n);
  }
  std::string text = value ? (value->is_structured() ? CompactJson(*value, false) : Text(*value)) : "";
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  return out + "\"";
}

Json hCSV(const Json& v) {
  if (!v.is_array() || v.size() < 2 || !v[0].is_structured() || !v[1].is_string()) return nullptr;
  const std::string& sep = v[1].get_ref<const std::string&>();
  std::vector<std::string> columns;
  if (v.size() == 2) {
    for (const Json& row : v[0]) {
      if (!row.is_object()) continue;
      for (auto it = row.begin(); it != row.end(); ++it) {
        if (std::find(columns.begin(), columns.end(), it.key()) == columns.end())
          columns.push_back(it.key());
      }
    }
  } else {
    for (size_t i = 2; i < v.size(); ++i) columns.push_back(Text(v[i]));
  }
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += sep;
    out += columns[i];
  }
  out += "\r\n";
  for (const Json& row : v[0]) {
    if (!row.is_object()) continue;
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i) out += sep;
      out += CsvValue(WalkPath(row, columns[i]));
    }
    out += "\r\n";
  }
  return out;
}

Json hITEMS(const Json& v) {
  if (!v.is_object()) return nullptr;
  Json out = Json::array();
  for (auto it = v.begin(); it != v.end(); ++it) out.push_back(Json{{"key", it.key()}, {"value", *it}});
  return out;
}

Json hIIF(const Json& v) {
  if (!Args(v, 3, 3)) return nullptr;
  const Json& c = v[0];
  bool truth = (c.is_boolean() && c.get<bool>()) || (IntegerOf(c) && *IntegerOf(c) != 0) ||
               (c.is_string() && !c.get_ref<const std::string&>().empty()) ||
               (c.is_structured() && !c.empty());
  return truth ? v[1] : v[2];
}

Json hUNCAMELCASE(const Json& v) { return UnCamelCase(Text(v)); }
Json hUNSNAKECASE(const Json& v) { return UnSnakeCase(Text(v)); }

struct TRow {
  const char* name;
  TMustacheHelper helper;
};

// Registration order: the standard helpers, then the product's 30.
const TRow kStandardHelpers[] = {
    {"DateTimeToText", hDateTimeToText}, {"DateToText", hDateToText}, {"DateFmt", hDateFmt},
    {"TimeLogToText", hTimeLogToText}, {"LocalDateTime", hLOCALDATETIME}, {"LocalDate", hLOCALDATE},
    {"LocalTime", hLOCALTIME}, {"BlobToBase64", hB64ENCODE}, {"ToJson", hToJson},
    {"ToJson2", hTOJSON2}, {"JsonQuote", hJsonQuote}, {"JsonQuoteUri", hJsonQuoteUri},
    {"WikiToHtml", hWikiToHtml}, {"MarkdownToHtml", hMarkdownToHtml}, {"SimpleToHtml", hSimpleToHtml},
    {"Match", hMatch}, {"MatchI", hMatchI}, {"Glob", hGlob}, {"GlobI", hGlobI}, {"Lower", hLower},
    {"Upper", hUpper}, {"CamelCase", hCamelCase}, {"UnCamelCase", hUNCAMELCASE},
    {"SnakeCase", hSnakeCase}, {"KebabCase", hKebabCase}, {"DotCase", hDotCase},
    {"TitleCase", hTitleCase}, {"EnumTrim", hEnumTrim}, {"EnumTrimRight", hEnumTrimRight},
    {"PowerOfTwo", hPowerOfTwo}, {"Equals", hEquals}, {"If", hIf}, {"NewGuid", hNewGuid},
    {"ExtractFileName", hExtractFileName}, {"HumanBytes", hHumanBytes}, {"Join", hJOIN},
    {"JoinValues", hJOINVALUES}, {"Sub", hSub}, {"Values", hValues}, {"Keys", hKeys},
    {"Count", hCOUNT}, {"Get", hGET}, {"Product", hProduct}, {"ProductValue", hProductValue},
};

std::optional<TExprValue> VariableOf(const Json& vars, std::string_view name) {
  if (!vars.is_object()) return std::nullopt;
  auto it = vars.find(std::string(name));
  if (it == vars.end()) {
    std::string key = LowerAscii(name);
    for (auto m = vars.begin(); m != vars.end(); ++m) {
      if (LowerAscii(m.key()) == key) {
        it = m;
        break;
      }
    }
    if (it == vars.end()) return std::nullopt;
  }
  const Json& v = *it;
  if (v.is_boolean()) return TExprValue::Boolean(v.get<bool>());
  if (v.is_number_float()) return TExprValue::Float(v.get<double>());
  if (auto n = IntegerOf(v)) return TExprValue::Integer(*n);
  return TExprValue::String(Text(v));
}

Json MustacheEvaluateHelper(const Json& v) {
  if (!v.is_array() || v.empty()) return nullptr;
  const Json vars = v.size() > 1 ? v[1] : Json();
  try {
    TExprValue r = EvaluateExpression(Text(v[0]), [&](std::string_view name) { return VariableOf(vars, name); });
    switch (r.kind) {
      case TExprKind::kBoolean: return r.boolean;
      case TExprKind::kInteger: return r.integer;
      case TExprKind::kFloat: return r.number;
      case TExprKind::kDateTime: return ExprDateTimeToIso(r.number);
      case TExprKind::kString: return r.text;
    }
    return v.size() > 2 ? v[2] : Json();
  } catch (const std::exception& e) {
    if (v.size() > 2) return v[2];
    return FormatStr("Error evaluating: %", e.what());
  }
}
Json MustacheCalcTotpHelper(const Json& v) {
  if (!v.is_string()) return nullptr;
  return static_cast<int64_t>(TotpCalculate(v.get_ref<const std::string&>()));
}

const TRow kZarnHelpers[] = {
    {"TOJSON2", hTOJSON2}, {"HTTPGET", hHTTPGET}, {"HTTPGETSAFE", hHTTPGETSAFE},
    {"HTTPPOST", hHTTPPOST}, {"HTTPPOSTSAFE", hHTTPPOSTSAFE}, {"JOIN", hJOIN},
    {"JOINVALUES", hJOINVALUES}, {"GET", hGET}, {"COUNT", hCOUNT}, {"PAD", hPAD},
    {"PADLEFT", hPADLEFT}, {"LOCALDATETIME", hLOCALDATETIME}, {"LOCALDATE", hLOCALDATE},
    {"LOCALTIME", hLOCALTIME}, {"FIRST", hFIRST}, {"LAST", hLAST}, {"SLICE", hSLICE},
    {"B64ENCODE", hB64ENCODE}, {"B64DECODE", hB64DECODE}, {"SHA256", hSHA256}, {"SHA1", hSHA1},
    {"MD5", hMD5}, {"CHR", hCHR}, {"CSV", hCSV}, {"ITEMS", hITEMS}, {"IIF", hIIF},
    {"UNCAMELCASE", hUNCAMELCASE}, {"UNSNAKECASE", hUNSNAKECASE},
    {"EVALUATE", MustacheEvaluateHelper}, {"CALCTOTP", MustacheCalcTotpHelper},
};

}  // namespace

const TMustacheHelpers& ZarnMustacheHelpers() {
  static const TMustacheHelpers helpers = [] {
    TMustacheHelpers h;
    for (const TRow& row : kStandardHelpers) h.Register(row.name, row.helper);
    for (const TRow& row : kZarnHelpers) h.Register(row.name, row.helper);
    return h;
  }();
  return helpers;
}

std::string HumanSizeText(int64_t size, bool noSpace) { return ShortSizeText(size, noSpace); }

}  // namespace zarn
