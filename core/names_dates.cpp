/*
 * Turns text and URLs into names for files, and converts dates between text, Unix time and
 * TDateTime, a count of days whose fraction is the time of day. UrlToCacheName takes the parts
 * from ParseUrlParts through MakeSafeName, which first strips accents, and then SafeFileName. The
 * date readers check digits and ranges before DaysFromCivil counts the days; DateTimeToIsoStr goes
 * back through CivilFromDays. Shifts between local time and UTC rest on the sign of
 * LocalTimeOffsetMinutes. Depending on the function, bad input gives an exception, false, an empty
 * string or the input itself.
 */
#include "core/names_dates.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>

#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/url.h"
#include "platform/c_runtime.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/socket.h"

namespace zarn {

// Names

std::string RemoveUtf8Accents(std::string_view s, bool expand) {
  // Replacements of C3 80..C3 BF; "" keeps the sequence, "*" marks a ligature.
  static const char* const kC3[64] = {
      "A", "A", "A", "A", "A", "A", "*AE", "C", "E", "E", "E", "E", "I", "I", "I", "I",
      "D", "N", "O", "O", "O", "O", "O", "",  "O", "U", "U", "U", "U", "Y", "P", "*ss",
      "a", "a", "a", "a", "a", "a", "*ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
      "d", "n", "o", "o", "o", "o", "o", "",  "o", "u", "u", "u", "u", "y", "p", "y"};
  std::string out;
  out.reserve(s.size());
  size_t i = 0, n = s.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0xC0) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 < n && c == 0xC3) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0xBF) {
        // The second byte indexes the table: E acute is C3 89, entry 9, so "E". Without expand a
        // ligature counts as having no replacement and keeps its two bytes.
        const char* r = kC3[d - 0x80];
        if (*r == '*') r = expand ? r + 1 : "";
        if (*r) {
          out += r;
        } else {
          out.append(s.substr(i, 2));
        }
        i += 2;
        continue;
      }
    }
    if (i + 1 < n && c == 0xC5) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      const char* r = "";
      switch (d) {
        case 0x92: r = expand ? "OE" : ""; break;
        case 0x93: r = expand ? "oe" : ""; break;
        case 0xA0: r = "S"; break;
        case 0xA1: r = "s"; break;
        case 0xB8: r = "Y"; break;
        case 0xBD: r = "Z"; break;
        case 0xBE: r = "z"; break;
      }
      if (*r) {
        out += r;
        i += 2;
        continue;
      }
    }
    // Copies an unmapped character whole, its length taken from the lead byte. The clamp below
    // handles a sequence cut off by the end of the input.
    size_t len = c <= 0xDF ? 2 : c <= 0xEF ? 3 : c <= 0xF7 ? 4 : 1;
    len = std::min(len, n - i);
    out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

std::string MakeSafeName(std::string_view text) {
  // With expand false, ligatures keep their bytes and then drop out below, since bytes above 127
  // match no branch. "Zoe: a/b" gives "Zoe_~a_b".
  std::string plain = RemoveUtf8Accents(text, false);
  std::string out;
  for (char c : plain) {
    if (c == ' ') {
      out.push_back('~');
    } else if (std::string_view("#*,/:?\\|").find(c) != std::string_view::npos) {
      out.push_back('_');
    } else if (c == '-' || c == '.' || (c >= '0' && c <= '9') || c == '=' || c == '@' ||
               (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || c == '~') {
      out.push_back(c);
    }
  }
  return out;
}

std::string SafeFileName(std::string_view text) {
  std::string s;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.' && i + 1 < text.size() && text[i + 1] == '.') {
      s.push_back('_');
      ++i;
    } else {
      s.push_back(text[i]);
    }
  }
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 32) continue;
    if (std::string_view("/\\|:<>*?;`\"").find(c) != std::string_view::npos) continue;
    out.push_back(c);
  }
  auto trim = [](unsigned char c) { return c <= 32 || c == 127; };
  size_t b = 0, e = out.size();
  while (b < e && trim(static_cast<unsigned char>(out[b]))) ++b;
  while (e > b && trim(static_cast<unsigned char>(out[e - 1]))) --e;
  return out.substr(b, e - b);
}

std::string PercentEncode(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works on unsigned bytes so that c >> 4 stays within the hex table; the UTF-8 letter C3 A9
  // becomes %C3%A9.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// host and port are views into the text of authority and must not outlive it. They are assigned
// before the checks, so ignore them on false. "[::1]:88" gives host "::1", or "[::1]" with
// keepBrackets, and port "88".
bool SplitHostPort(std::string_view authority, bool keepBrackets, std::string_view& host, std::string_view& port) {
  host = authority;
  port = {};
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = keepBrackets ? authority.substr(0, close + 1) : authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 32) return false;
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

bool ParseUrlParts(std::string_view url, TUrlParts& parts) {
  parts = {};
  TUrl u;
  if (!ParseUrl(url, u, "http")) return false;
  parts.scheme = u.scheme;
  parts.server = u.HostForUrl();
  parts.port = std::to_string(u.port ? u.port : 80);
  parts.path = std::move(u.path);
  parts.query = std::move(u.query);
  return true;
}

std::string UrlToCacheName(std::string_view url) {
  TUrlParts u;
  if (!ParseUrlParts(url, u)) {
    // A file: URL names no server (file:///srv/zarn): server and path as written.
    if (url.size() > 7 && LowerCase(url.substr(0, 7)) == "file://") {
      std::string_view rest = url.substr(7);
      rest = rest.substr(0, rest.find_first_of("?#"));
      const size_t slash = rest.find('/');
      if (slash != std::string_view::npos)
        return SafeFileName(MakeSafeName(std::string(rest.substr(0, slash)) + "-" + std::string(rest.substr(slash + 1))));
    }
    throw Exception("invalid URL: " + std::string(url));
  }
  // Scheme and query take no part in the name, and ports 80 and 443 are left out. Server "srv",
  // port 8080 and path "a/b" give "srv-8080-a_b".
  std::string name = u.server;
  if (u.port != "80" && u.port != "443") name += "-" + u.port;
  name += "-" + u.path;
  return SafeFileName(MakeSafeName(name));
}

std::string UrlToServerName(std::string_view url) {
  TUrlParts u;
  // An unusable URL comes back unchanged here, while UrlServer answers it with an empty string.
  if (!ParseUrlParts(url, u)) return std::string(url);
  if (u.path.empty()) return u.server;
  std::string path = u.path;
  for (char& c : path)
    if (c == '/') c = '_';
  return u.server + "_" + path;
}

std::string UrlServer(std::string_view url) {
  TUrlParts u;
  return ParseUrlParts(url, u) ? u.server : std::string();
}

std::string HashFromFileName(std::string_view fileName) {
  std::string_view name = fileName;
  if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  name = name.substr(0, dot);
  // Keeps what follows the last underscore: "logo_", 40 characters and ".png" give those 40.
  // Length alone decides below.
  if (auto us = name.rfind('_'); us != std::string_view::npos) name.remove_prefix(us + 1);
  if (name.size() == 32 || name.size() == 40 || name.size() == 64) return std::string(name);
  return {};
}

std::string PyReprToJson(std::string_view text) {
  if (!(text.starts_with("{'") || text.starts_with("[{'") || text.starts_with("['")))
    return std::string(text);
  std::string swapped(text);
  for (char& c : swapped)
    if (c == '\'') c = '"';
  // The swap also hits apostrophes inside values; when the result no longer parses, the text comes
  // back unchanged.
  return TryParseJson(swapped) ? swapped : std::string(text);
}

int64_t DurationToSeconds(std::string_view text) {
  std::string s;
  for (char c : text) s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (s.empty()) return 0;
  int64_t factor = 60;
  switch (s.back()) {
    case 's': factor = 1; break;
    case 'm': factor = 60; break;
    case 'h': factor = 3600; break;
    case 'd': factor = 86400; break;
    case 'w': factor = 604800; break;
    default: factor = 0;
  }
  // Without a unit letter the number counts minutes: "90" gives 5400, "2h" gives 7200. A letter
  // alone leaves s empty and fails below.
  if (factor) s.pop_back(); else factor = 60;
  int64_t n = 0;
  // from_chars takes a minus sign but no plus or leading space, and it must consume all of s, so
  // "1h30m" fails.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size())
    throw EConvertError("\"" + std::string(text) + "\" is not a valid duration");
  int64_t out;
  if (__builtin_mul_overflow(n, factor, &out))
    throw EConvertError("\"" + std::string(text) + "\" is not a valid duration");
  return out;
}

// Dates

namespace {
constexpr double kUnixEpochDays = 25569.0;  // 1970-01-01 as TDateTime


bool IsLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// Fails rather than read past the end, so callers may use it on a text of any length.
bool Digits(std::string_view s, size_t pos, size_t len, int& out) {
  if (pos + len > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

TDateTime EncodeChecked(std::string_view text, int y, int mo, int d, int h, int mi, int s) {
  // The month is tested before DaysInMonth, which uses it as an index. Hours, minutes and seconds
  // need no lower bound, as Digits yields no negative numbers.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || static_cast<unsigned>(d) > DaysInMonth(y, mo) ||
      h > 23 || mi > 59 || s > 59)
    throw EConvertError("\"" + std::string(text) + "\" is not a valid date format");
  // Day 0 is 1899-12-30; noon on 1970-01-01 gives 0 + 25569 + 0.5.
  double days = static_cast<double>(DaysFromCivil(y, mo, d)) + kUnixEpochDays;
  return days + (h * 3600 + mi * 60 + s) / 86400.0;
}

[[noreturn]] void BadDate(std::string_view text) {
  throw EConvertError("\"" + std::string(text) + "\" is not a valid date format");
}
}  // namespace

int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years run from March, so the leap day comes last and one formula covers the month lengths.
  // January and February count to the year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the number of days from 0000-03-01 to 1970-01-01: that date has era 4 and doe
  // 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t days, int& y, int& m, int& d) {
  int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so the calendar year is one higher: for day
  // 0, 369 + 1600 + 1 is 1970.
  y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

int LocalTimeOffsetMinutes() {
  // Minutes to add to local time to reach UTC, hence the minus: 7200 seconds give -120. The offset
  // is that of the present moment, whatever date is shifted.
  return static_cast<int>(-platform::UtcOffsetSeconds(time(nullptr)) / 60);
}

TDateTime UnixToDateTime(double unixSeconds) { return unixSeconds / 86400.0 + kUnixEpochDays; }
double DateTimeToUnix(TDateTime date) { return (date - kUnixEpochDays) * 86400.0; }

TDateTime NowLocal() {
  double unix = static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0;
  return UnixToDateTime(unix) - LocalTimeOffsetMinutes() / 1440.0;
}

TDateTime IsoStrToDateTime(std::string_view text, bool toUtc, TDateTime def) {
  if (text.empty()) return def;
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!Digits(text, 0, 4, y) || text.size() < 10 || text[4] != '-' || !Digits(text, 5, 2, mo) ||
      text[7] != '-' || !Digits(text, 8, 2, d))
    BadDate(text);
  // A longer text must hold a full time. The character at index 10 is free, and what follows the
  // seconds is ignored.
  if (text.size() > 10) {
    if (text.size() < 19 || !Digits(text, 11, 2, h) || text[13] != ':' || !Digits(text, 14, 2, mi) ||
        text[16] != ':' || !Digits(text, 17, 2, s))
      BadDate(text);
  }
  TDateTime r = EncodeChecked(text, y, mo, d, h, mi, s);
  return toUtc ? r + LocalTimeOffsetMinutes() / 1440.0 : r;
}

TDateTime CompactStrToDateTime(std::string_view text, bool toUtc, TDateTime def) {
  if (text.empty()) return def;
  int y, mo, d, h = 0, mi = 0, s = 0;
  if (!Digits(text, 0, 4, y) || !Digits(text, 4, 2, mo) || !Digits(text, 6, 2, d)) BadDate(text);
  // Only two lengths pass: 8 for a date and 15 for a date with time, as in "20240501-123000".
  if (text.size() > 8) {
    if (text[8] != '-' || text.size() != 15 || !Digits(text, 9, 2, h) || !Digits(text, 11, 2, mi) ||
        !Digits(text, 13, 2, s))
      BadDate(text);
  }
  TDateTime r = EncodeChecked(text, y, mo, d, h, mi, s);
  return toUtc ? r + LocalTimeOffsetMinutes() / 1440.0 : r;
}

std::string DateTimeToIsoStr(TDateTime date, bool localToUtc, bool utcToLocal, bool fraction,
                             bool emptyWhenOutOfRange) {
  constexpr double kMin = -693593.0;   // 0001-01-01
  constexpr double kMax = 2958466.0;   // 10000-01-01
  if (emptyWhenOutOfRange && (date < kMin || date >= kMax || std::isnan(date))) return {};
  // Zero means now, in local time, so midnight of 1899-12-30 cannot be printed.
  if (date == 0) date = NowLocal();
  // The zone look-up only when a shift is asked: signed-document checks format a date per item.
  if (localToUtc || utcToLocal) {
    double offset = LocalTimeOffsetMinutes() / 1440.0;
    if (localToUtc) date += offset;
    if (utcToLocal) date -= offset;
  }
  // Applies whatever emptyWhenOutOfRange says, as the casts below need a finite value. One day
  // beyond each limit passes, which leaves room for a zone shift.
  if (!std::isfinite(date) || date < kMin - 1 || date >= kMax + 1) return {};
  double whole = std::trunc(date);
  // Rounding to milliseconds absorbs the error of the double, so 12:00:01 is not cut to 12:00:00
  // below.
  int64_t ms = std::llround(std::fabs(date - whole) * 86400000.0);
  int64_t days = static_cast<int64_t>(whole);
  // A fraction such as 0.999999999 rounds to a full day of milliseconds; without the carry the
  // hour would read 24.
  if (ms >= 86400000) {
    ms -= 86400000;
    ++days;
  }
  int y, m, d;
  CivilFromDays(days - static_cast<int64_t>(kUnixEpochDays), y, m, d);
  int64_t secs = ms / 1000;
  // By hand: a directory search formats a date per entry, and snprintf costs more than the rest.
  const bool fourDigits = y >= 0 && y <= 9999;
  std::string out = (fourDigits ? std::string("0000") : std::to_string(y)) + "-00-00T00:00:00";
  // Places are counted from the end so that they also hold for the year 10000; v must be 0 to 99.
  // Append the fraction only afterwards, as it would move them.
  auto two = [&out](size_t fromEnd, long long v) {
    char* at = out.data() + out.size() - fromEnd;
    at[0] = static_cast<char>('0' + v / 10);
    at[1] = static_cast<char>('0' + v % 10);
  };
  if (fourDigits) {
    two(19, y / 100);
    two(17, y % 100);
  }
  two(14, m);
  two(11, d);
  two(8, secs / 3600);
  two(5, secs / 60 % 60);
  two(2, secs % 60);
  if (fraction) out += ".000000";
  return out;
}

TDateTime FileAgeUtc(const std::string& fileName) {
  platform::FileStatus st;
  // When the status cannot be read, the result is zero local time moved to UTC, not plain 0.
  if (!platform::GetFileStatus(fileName, st)) return LocalTimeOffsetMinutes() / 1440.0;
  return UnixToDateTime(static_cast<double>(st.modifiedNs / 1000000000) +
                        static_cast<double>(st.modifiedNs % 1000000000) / 1e9);
}

bool FileSetDateUtc(const std::string& fileName, TDateTime utcDate) {
  double unix = DateTimeToUnix(utcDate);
  if (!std::isfinite(unix)) return false;
  // floor keeps the nanosecond part from going negative before 1970: -0.5 s becomes -1 s plus
  // 500000000 ns.
  int64_t ns = static_cast<int64_t>(std::floor(unix)) * 1000000000 +
               static_cast<int64_t>((unix - std::floor(unix)) * 1e9);
  return platform::SetFileTimes(fileName, platform::kKeepTime, ns);
}

bool IsTcpPortOpen(const std::string& host, int port, int timeoutMs) {
  // The connection is a temporary that ends with this statement; only its state is returned.
  return platform::TcpConnection::Connect(host, port, timeoutMs).IsOpen();
}

}  // namespace zarn
