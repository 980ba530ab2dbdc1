// The command line of zarn-get: the split into action word and arguments, the
// console option lookup (last occurrence wins, "-" only), the lookup over several
// alternative names, and the value conversions of the settings overrides.
// GetCmdParam / GetCmdParamEx (core/zarnutils.h) are a different, more lenient reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// Action word, its position among the parameters (1-based, 0 when none) and the
// words after it, options and option values excluded.
struct TParsedCommandLine {
  std::string Action;
  int ActionIndex = 0;
  std::vector<std::string> Args;
};

// The 14 short options whose value is the next parameter.
bool IsValueTakingShortOption(const std::string& param);

// Splits the parameters (argv[1..]); never fails.
TParsedCommandLine ParseCommandLine(const std::vector<std::string>& params);

// Option lookup over a fixed parameter list (argv[1..]).
class TConsoleOptions {
 public:
  explicit TConsoleOptions(std::vector<std::string> params) : params_(std::move(params)) {}

  // Presence and value of a long option ("--name", "--name=value" or "-name").
  bool HasOption(const std::string& longName) const;
  std::string GetOptionValue(const std::string& longName) const;
  // Short letter first, then the long name; either may be empty.
  bool HasOption(char shortName, const std::string& longName) const;
  std::string GetOptionValue(char shortName, const std::string& longName) const;

  // The first of the names that is present, tried as written, with "_" as "-", and
  // with "_64" appended (Base64 values); names ending in "64" are decoded too.
  std::string GetFirstOptionValue(const std::vector<std::string>& names,
                                  const std::string& defaultValue) const;

  const std::vector<std::string>& Params() const { return params_; }

 private:
  // Index of the last parameter that is the option, or nullopt.
  std::optional<size_t> FindLong(const std::string& name) const;
  std::optional<size_t> FindShort(const std::string& name) const;
  std::string ValueAt(size_t index) const;

  std::vector<std::string> params_;
};

// Strict Base64 (standard alphabet, optional "=" padding, no blanks); "" when malformed.
std::string DecodeBase64Option(const std::string& text);

// Optional sign and decimal digits within 32 bits; else EConvertError
// '"<value>" is an invalid integer'.
int32_t StrToInt32(const std::string& text);

// true/false for the boolean words (whole value, any case), nullopt for other words.
std::optional<bool> ParseBooleanWord(const std::string& text);

}  // namespace zarn
