/*
 * Reads the same parameter list in two independent ways. ParseCommandLine walks it once from left
 * to right and sorts out the action word and its arguments, while TConsoleOptions searches it from
 * the end for each option asked for. A search yields an index, from which ValueAt takes the text
 * after "=" or the following parameter. The list is fixed at construction and lookups change
 * nothing, so they may come in any order. The remaining functions turn option text into bytes,
 * numbers or booleans and keep no state.
 */
#include "cli/command_line.h"

#include <array>
#include <cctype>
#include <charconv>

#include "core/zarn_errors.h"

namespace zarn {

namespace {

constexpr std::array<const char*, 14> kValueTakingShortOptions = {
    "-c", "-r", "-l", "-p", "-s", "-e", "-k", "-w", "-U", "-g", "-t", "-L", "-m", "-q"};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// A lone "-" is no option, and the length test makes p[1] valid for the callers.
bool IsOption(const std::string& p) { return p.size() >= 2 && p[0] == '-'; }

}  // namespace

bool IsValueTakingShortOption(const std::string& param) {
  for (const char* o : kValueTakingShortOptions)
    if (param == o) return true;
  return false;
}

TParsedCommandLine ParseCommandLine(const std::vector<std::string>& params) {
  TParsedCommandLine r;
  bool skip = false;
  for (size_t i = 0; i < params.size(); ++i) {
    const std::string& p = params[i];
    if (StartsWith(p, "-") || skip) {
      // Evaluated for skipped values too. In "-c my.ini install a", my.ini is skipped and clears
      // skip, so install becomes the action with index 3. In "-c -l x", -l is the value of -c yet
      // also causes x to be skipped.
      skip = IsValueTakingShortOption(p);
    } else {
      if (r.Action.empty()) {
        r.Action = p;
        r.ActionIndex = static_cast<int>(i + 1);
      } else {
        r.Args.push_back(p);
      }
      skip = false;
    }
  }
  return r;
}

std::optional<size_t> TConsoleOptions::FindLong(const std::string& name) const {
  // Without this an empty name would match a bare "--".
  if (name.empty()) return std::nullopt;
  for (size_t i = params_.size(); i-- > 0;) {
    const std::string& p = params_[i];
    if (!IsOption(p)) continue;
    if (p[1] == '-') {
      std::string n = p.substr(2, p.find('=') == std::string::npos ? std::string::npos
                                                                    : p.find('=') - 2);
      // The whole rest must match, so "-name=value" is not found as "name".
      if (n == name) return i;
    } else if (p.compare(1, std::string::npos, name) == 0) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<size_t> TConsoleOptions::FindShort(const std::string& name) const {
  for (size_t i = params_.size(); i-- > 0;) {
    const std::string& p = params_[i];
    if (IsOption(p) && p[1] != '-' && p.compare(1, std::string::npos, name) == 0) return i;
  }
  return std::nullopt;
}

std::string TConsoleOptions::ValueAt(size_t index) const {
  const std::string& p = params_[index];
  if (p[1] == '-') {
    size_t eq = p.find('=');
    return eq == std::string::npos ? std::string() : p.substr(eq + 1);
  }
  // A following parameter that starts with "-" is not taken as a value: a negative number has to
  // be written as --name=-5.
  if (index + 1 < params_.size() && !StartsWith(params_[index + 1], "-"))
    return params_[index + 1];
  return "";
}

bool TConsoleOptions::HasOption(const std::string& longName) const {
  return FindLong(longName).has_value();
}

std::string TConsoleOptions::GetOptionValue(const std::string& longName) const {
  auto i = FindLong(longName);
  return i ? ValueAt(*i) : std::string();
}

bool TConsoleOptions::HasOption(char shortName, const std::string& longName) const {
  // The short form wins even when the long one comes later.
  if (shortName && FindShort(std::string(1, shortName))) return true;
  return HasOption(longName);
}

std::string TConsoleOptions::GetOptionValue(char shortName, const std::string& longName) const {
  if (shortName) {
    if (auto i = FindShort(std::string(1, shortName))) return ValueAt(*i);
  }
  return GetOptionValue(longName);
}

std::string TConsoleOptions::GetFirstOptionValue(const std::vector<std::string>& names,
                                                 const std::string& defaultValue) const {
  for (const std::string& name : names) {
    // The order of names decides, not their place on the command line. An option present without a
    // value returns "", not the default.
    if (HasOption(name)) {
      std::string v = GetOptionValue(name);
      bool encoded = name.size() >= 2 && name.compare(name.size() - 2, 2, "64") == 0;
      return encoded ? DecodeBase64Option(v) : v;
    }
    std::string dashed = name;
    for (char& c : dashed)
      if (c == '_') c = '-';
    if (HasOption(dashed)) return GetOptionValue(dashed);
    if (HasOption(name + "_64")) return DecodeBase64Option(GetOptionValue(name + "_64"));
  }
  return defaultValue;
}

std::string DecodeBase64Option(const std::string& text) {
  auto valueOf = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  size_t len = text.size();
  size_t pad = 0;
  while (pad < 2 && len > pad && text[len - 1 - pad] == '=') ++pad;
  // Padding is accepted only when it completes a group of four.
  if (pad && len % 4 != 0) return "";
  size_t data = len - pad;
  // One leftover character holds 6 bits, too few for a byte.
  if (data % 4 == 1) return "";
  std::string out;
  out.reserve(data * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data; ++i) {
    int v = valueOf(text[i]);
    if (v < 0) return "";
    // In "TWE=", T and W give 12 bits, of which 8 become "M"; E brings the remaining 4 to 10 and
    // yields "a". The last 2 bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

int32_t StrToInt32(const std::string& text) {
  const char* b = text.data();
  const char* e = b + text.size();
  const char* digits = b;
  if (digits != e && (*digits == '+' || *digits == '-')) ++digits;
  bool ok = digits != e;
  // Checking digits first refuses "+-5", which would otherwise reach from_chars as "-5".
  for (const char* p = digits; ok && p != e; ++p) ok = *p >= '0' && *p <= '9';
  int32_t value = 0;
  if (ok) {
    // from_chars takes "-" but not "+"
    const char* start = *b == '+' ? b + 1 : b;
    auto [ptr, ec] = std::from_chars(start, e, value);
    // Catches overflow: 2147483648 fails, -2147483648 passes.
    ok = ec == std::errc() && ptr == e;
  }
  if (!ok) throw EConvertError("\"" + text + "\" is an invalid integer");
  return value;
}

std::optional<bool> ParseBooleanWord(const std::string& text) {
  std::string w;
  for (char c : text) w += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (w == "true" || w == "1" || w == "yes" || w == "on") return true;
  if (w == "false" || w == "0" || w == "no" || w == "off") return false;
  return std::nullopt;
}

}  // namespace zarn
