/*
 * Translates between failure values, their reported numbers, their names and readable captions,
 * and turns a Python exit value into an exit code. A reported number loses its base of 1000 to
 * become an index into one name table, and the name found there is split into words for the
 * caption. The table order must therefore match the enum values. Numbers that name nothing give an
 * empty result instead of an error.
 */
#include "cli/exit_codes.h"

#include <array>
#include <algorithm>
#include <cctype>
#include <cstdint>

#include "platform/process.h"

namespace zarn {

namespace {

// Indexed by ordinal, so entry 0 is reported as 1000 and entry 32 as 1032. The nullptr holds place
// 6; without it every later name would shift by one.
constexpr std::array<const char*, 33> kNames = {
    "ecParamUnkown",
    "ecUnableToCopyCertificate",
    "ecUnableToCopyAgent",
    "ecPortNotOpened",
    "ecMissingPackageFilename",
    "ecMissingJSonFilename",
    nullptr,
    "ecMissingJsonHash",
    "ecCheckJsonHashFailed",
    "ecServerError",
    "ecPythonEngineInitFailed",
    "ecVerifyJsonSignatureFailed",
    "ecInvalidJsonFile",
    "ecTriggerLocalAgentTaskFailed",
    "ecPythonEngineError",
    "ecLocalAgentTaskError",
    "ecPersonalCertificateCheckError",
    "ecUnknownAction",
    "ecErrorBuildingPackage",
    "ecErrorUploadingPackage",
    "ecMissingExeFilename",
    "ecLocalAuthFailed",
    "ecServerAuthFailed",
    "ecBadCommandLine",
    "ecUnexpectedError",
    "ecErrorSigningPackage",
    "ecLocalServiceUnreachable",
    "ecErrorDownloadingFile",
    "ecErrorCheckingPackage",
    "ecMissingFileHash",
    "ecCheckFileHashFailed",
    "ecSignJsonFailed",
    "ecErrorCheckingExecutableSignature",
};

// The cast matters because a negative char passed to std::isupper is undefined behaviour.
bool IsUpper(char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; }
bool IsLower(char c) { return std::islower(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::optional<TZarnGetExitCode> ExitCodeFromReported(int exitCode) {
  int ordinal = exitCode - kExitCodeBase;
  // 1023 gives ordinal 23, ecBadCommandLine. 1006 hits the nullptr and 1033 lies past the end, so
  // both give nullopt.
  if (ordinal < 0 || ordinal >= static_cast<int>(kNames.size()) || !kNames[ordinal])
    return std::nullopt;
  return static_cast<TZarnGetExitCode>(ordinal);
}

const char* ExitCodeName(TZarnGetExitCode code) {
  int ordinal = static_cast<int>(code);
  // Returns "" and not nullptr, so the result can go straight into a std::string.
  if (ordinal < 0 || ordinal >= static_cast<int>(kNames.size()) || !kNames[ordinal]) return "";
  return kNames[ordinal];
}

std::string CaptionOfName(const std::string& name) {
  size_t start = 0;
  while (start < name.size() && IsLower(name[start])) ++start;
  std::string out;
  for (size_t i = start; i < name.size(); ++i) {
    char c = name[i];
    bool startsWord = false;
    // The first kept letter never starts a word, so no space leads the caption. "ecBadURLName"
    // gives "Bad URL name": U follows a lower-case letter, R and L stay in the run, and N is
    // followed by a lower-case letter.
    if (i > start && IsUpper(c)) {
      // A capital after a lower-case letter starts a word; inside a run of capitals
      // only the one followed by a lower-case letter does.
      bool prevUpper = IsUpper(name[i - 1]);
      bool nextLower = i + 1 < name.size() && IsLower(name[i + 1]);
      startsWord = !prevUpper || nextLower;
    }
    if (startsWord) {
      // A one-capital word ("J" of "JSon") keeps its case.
      bool nextLower = i + 1 < name.size() && IsLower(name[i + 1]);
      out += ' ';
      out += nextLower ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
    } else {
      out += c;
    }
  }
  return out;
}

std::string ExitCodeCaption(int exitCode) {
  auto code = ExitCodeFromReported(exitCode);
  if (!code) return "";
  return CaptionOfName(ExitCodeName(*code));
}

int ProcessStatusOf(int exitCode) { return platform::ProcessExitStatus(exitCode); }

int ExitCodeOfSystemExit(const std::optional<std::string>& value, bool* printText) {
  if (printText) *printText = false;
  if (!value) return 0;
  const std::string& v = *value;
  const size_t digits = (!v.empty() && v[0] == '-') ? 1 : 0;
  // Needs at least one digit, so "" and "-" count as text.
  bool decimal = v.size() > digits;
  for (size_t i = digits; i < v.size() && decimal; ++i)
    decimal = std::isdigit(static_cast<unsigned char>(v[i])) != 0;
  if (!decimal) {
    if (printText) *printText = true;
    return ReportedExitCode(TZarnGetExitCode::ecUnexpectedError);
  }
  // Capping at 2147483648 in every step keeps long digit strings from overflowing. The cap is one
  // above INT32_MAX so that its negative is exactly INT32_MIN: "-99999999999" gives -2147483648
  // and "99999999999" is clamped to 2147483647.
  int64_t n = 0;
  for (size_t i = digits; i < v.size(); ++i)
    n = std::min<int64_t>(n * 10 + (v[i] - '0'), int64_t{INT32_MAX} + 1);
  if (digits) n = -n;
  return static_cast<int>(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX));
}

}  // namespace zarn
