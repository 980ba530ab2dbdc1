// Texts made into file names (accents removed, safe names, cache names of URLs),
// the date texts of the product's documents, file times in UTC and durations.
//
// Dates are TDateTime: days since 1899-12-30 with the time as fraction. The local
// offset is the minutes to add to local time to get UTC (negative east of Greenwich).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/zarn_errors.h"

namespace zarn {

using TDateTime = double;

// Names

// Accented Latin letters of UTF-8 text replaced by ASCII letters; Æ æ ß Œ œ become
// AE ae ss OE oe only with `expand`. Other sequences are copied whole.
std::string RemoveUtf8Accents(std::string_view text, bool expand = false);
// ASCII name: accents removed, blank to "~", # * , / : ? \ | to "_", and only
// - . 0-9 = @ A-Z _ a-z ~ kept.
std::string MakeSafeName(std::string_view text);
// ".." to "_", / \ | : < > * ? ; ` " and characters below 32 dropped, then blanks
// and control characters trimmed.
std::string SafeFileName(std::string_view text);

// RFC 3986: every byte but the unreserved A-Z a-z 0-9 - . _ ~ as %XX (upper-case
// hex), so the text is one query value or one path segment.
std::string PercentEncode(std::string_view text);

// Splits an authority without user info, "host[:port]" or "[v6][:port]"; host keeps
// the brackets when keepBrackets. False when malformed, when the host is empty or
// holds a blank or control byte, or when the port is not all digits.
bool SplitHostPort(std::string_view authority, bool keepBrackets, std::string_view& host, std::string_view& port);

struct TUrlParts {
  std::string scheme, server, port, path, query;  // path without its leading "/"
};
// False when the text is not a URL with a server.
bool ParseUrlParts(std::string_view url, TUrlParts& parts);

// SafeFileName(MakeSafeName(server-port-path)), the port left out when 80 or 443;
// raises Exception "invalid URL: <url>".
std::string UrlToCacheName(std::string_view url);
// server_path with "/" as "_"; the server alone without a path; the text itself
// when it does not parse.
std::string UrlToServerName(std::string_view url);
// The host of a URL; "" when it does not parse.
std::string UrlServer(std::string_view url);
// The 32, 40 or 64 characters after the last "_" of the name without extension; else "".
std::string HashFromFileName(std::string_view fileName);
// A Python repr of a dict or list made JSON by swapping quotes, when that is valid JSON.
std::string PyReprToJson(std::string_view text);
// "90" (minutes), "30s", "2h", "1d", "1W": seconds. Only the last letter is a
// suffix and the rest must be an integer, else EConvertError ("1d2h" raises).
int64_t DurationToSeconds(std::string_view text);

// Dates

// Days from 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d);
void CivilFromDays(int64_t days, int& y, int& m, int& d);
// Minutes to add to local time to get UTC, as the system gives them now.
int LocalTimeOffsetMinutes();
TDateTime UnixToDateTime(double unixSeconds);
double DateTimeToUnix(TDateTime date);
// Local time now.
TDateTime NowLocal();

// "yyyy-MM-dd" and, when present, "hh:nn:ss" from character 12; `toUtc` adds the
// local offset; "" gives `def`; EConvertError for anything malformed.
TDateTime IsoStrToDateTime(std::string_view text, bool toUtc = false, TDateTime def = 0);
// "yyyymmdd" and, after "-", "hhnnss"; the same rules.
TDateTime CompactStrToDateTime(std::string_view text, bool toUtc = false, TDateTime def = 0);
// "yyyy-mm-ddThh:nn:ss" (".000000" appended with `fraction`); 0 means now;
// `emptyWhenOutOfRange`: "" outside years 1..9999.
std::string DateTimeToIsoStr(TDateTime date, bool localToUtc = false, bool utcToLocal = false,
                             bool fraction = false, bool emptyWhenOutOfRange = false);
// Modification time in UTC; a missing file gives the local offset alone.
TDateTime FileAgeUtc(const std::string& fileName);
// Sets the modification time to a UTC date; false on failure.
bool FileSetDateUtc(const std::string& fileName, TDateTime utcDate);

// True when a TCP connection to host:port opens within timeoutMs (closed at once).
bool IsTcpPortOpen(const std::string& host, int port, int timeoutMs);

}  // namespace zarn
