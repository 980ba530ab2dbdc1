// Failure codes of zarn-get. A failed command reports 1000 + ordinal (report line,
// result document, log). On Windows the process ends with that code; a POSIX
// process status holds only 0-255, so there it ends with 200 + ordinal, and 0 stays 0.
#pragma once

#include <optional>
#include <string>

namespace zarn {

enum class TZarnGetExitCode : int {
  ecParamUnkown = 0,
  ecUnableToCopyCertificate = 1,
  ecUnableToCopyAgent = 2,
  ecPortNotOpened = 3,
  ecMissingPackageFilename = 4,
  ecMissingJSonFilename = 5,
  // 6 is a reserved gap: no name, never set
  ecMissingJsonHash = 7,
  ecCheckJsonHashFailed = 8,
  ecServerError = 9,
  ecPythonEngineInitFailed = 10,
  ecVerifyJsonSignatureFailed = 11,
  ecInvalidJsonFile = 12,
  ecTriggerLocalAgentTaskFailed = 13,
  ecPythonEngineError = 14,
  ecLocalAgentTaskError = 15,
  ecPersonalCertificateCheckError = 16,
  ecUnknownAction = 17,
  ecErrorBuildingPackage = 18,
  ecErrorUploadingPackage = 19,
  ecMissingExeFilename = 20,
  ecLocalAuthFailed = 21,
  ecServerAuthFailed = 22,
  ecBadCommandLine = 23,
  ecUnexpectedError = 24,
  ecErrorSigningPackage = 25,
  ecLocalServiceUnreachable = 26,
  ecErrorDownloadingFile = 27,
  ecErrorCheckingPackage = 28,
  ecMissingFileHash = 29,
  ecCheckFileHashFailed = 30,
  ecSignJsonFailed = 31,
  ecErrorCheckingExecutableSignature = 32,
};

using enum TZarnGetExitCode;

inline constexpr int kExitCodeBase = 1000;

// The reported code of a value: 1000 + ordinal.
constexpr int ReportedExitCode(TZarnGetExitCode code) {
  return kExitCodeBase + static_cast<int>(code);
}

// The value whose reported code is `exitCode`, if any (never for the gap 1006).
std::optional<TZarnGetExitCode> ExitCodeFromReported(int exitCode);

// Declared name of the value ("ecUnknownAction").
const char* ExitCodeName(TZarnGetExitCode code);

// Caption of a declared name: leading lower-case letters dropped, split before each
// capital that starts a word (in a run of capitals the last one starts the next word),
// later words with a lower-case initial. "ecMissingJSonFilename" -> "Missing J son filename".
std::string CaptionOfName(const std::string& name);

// Caption of a reported code of 1000 or more; "" when the code names no value.
std::string ExitCodeCaption(int exitCode);

// Process status of an exit code (platform::ProcessExitStatus): on POSIX 0-255
// unchanged, 1000-1055 become 200 + (code - 1000), any other value 1 (never 0).
int ProcessStatusOf(int exitCode);

// Exit code of a Python system exit, in every Python route. Value: nullopt for None
// (0), else the decimal text of an integer code (bool included) or the str() of any
// other value. A decimal integer (optional "-") gives that number, clamped to 32
// bits; any other text gives 1000 + ecUnexpectedError and sets *printText, since the
// caller then prints the text.
int ExitCodeOfSystemExit(const std::optional<std::string>& value, bool* printText = nullptr);

}  // namespace zarn
