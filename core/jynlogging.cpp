/*
 * Prints level-tagged lines for console users and configures the log families that write files.
 * The two halves are separate: LogMessage filters by a fixed level and the console flag, while
 * SetupLogging turns a level word into event kinds, folder, file name and flush time and applies
 * them to one family. SetupLoggingFromCmdLine feeds it the word from the command line and
 * registers the closing of the logs for the end of the run.
 */
#include "core/jynlogging.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/format_str.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/c_runtime.h"
#include "platform/console.h"
#include "platform/process_info.h"

namespace zarn {

namespace {

std::atomic<bool> g_consoleProgram{true};

std::string WithSlash(std::string folder) {
  // An empty folder stays empty, as a lone slash would mean the root.
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string WithoutExtension(std::string_view name) {
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  // A dot before the last slash belongs to a folder: "logs.d/app" is kept whole, while
  // "logs/app.log" becomes "logs/app".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash + 1))
    name = name.substr(0, dot);
  return std::string(name);
}

std::string DefaultLogFolder() {
  if (IsLocalSystem()) return WithSlash(ZarnBaseDir()) + "log/";
  return WithSlash(GetLocalAppDataDir()) + platform::ApplicationName() + "/log/";
}

}  // namespace

// ---- Console logger

const char* LogLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARNING: return "WARNING";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::CRITICAL: return "CRITICAL";
  }
  return "";
}

LogLevel CurrentLogLevel() { return LogLevel::WARNING; }

void SetIsConsoleProgram(bool console) { g_consoleProgram = console; }

bool IsConsoleProgram() { return g_consoleProgram; }

void LogMessage(std::string_view text, LogLevel level) {
  // The comparison relies on LogLevel being declared from least to most severe.
  if (level < CurrentLogLevel() || !IsConsoleProgram()) return;
  time_t now = std::time(nullptr);
  struct tm tm {};
  platform::LocalTime(now, tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = FormatStr("% [%] %", stamp, LogLevelName(level), text);
  line += '\n';
  static std::mutex mu;  // whole lines, even from several threads
  std::lock_guard<std::mutex> lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// ---- Log files

TSynLogLevels LogLevelsOfWord(std::string_view word) {
  // Words are matched with their case, so "INFO" is an unknown word and gets the last set.
  if (word.empty()) return {};
  if (word == "trace") return TSynLogLevels::All();
  if (word == "debug") return TSynLogLevels::All().Without({sllTrace, sllExceptionOS});
  if (word == "info")
    return {sllInfo, sllWarning, sllError, sllLastError, sllException, sllExceptionOS, sllDDDError};
  if (word == "warning")
    return {sllWarning, sllError, sllLastError, sllException, sllExceptionOS, sllDDDError};
  // fewer kinds than an unknown word, as documented
  if (word == "critical") return {sllError, sllLastError, sllException};
  return {sllError, sllLastError, sllException, sllExceptionOS, sllDDDError};
}

void SetupLogging(std::string_view logClass, std::string_view word, std::string_view fileName,
                  std::string& appliedWord, std::string_view logFolder) {
  std::string className = logClass.empty() ? "TSynLog" : std::string(logClass);
  TSynLogFamily& family = SynLogFamily(className);
  // Works on a copy of the current settings: fields not assigned below keep their values, and
  // nothing takes effect before Apply.
  TSynLogSettings s = family.Settings();
  s.Level = LogLevelsOfWord(word);
  // For another family the echo copies the main log's kinds, so the main log has to be set up
  // first. For the main log itself s.Level is used, because its new settings are not applied yet.
  if (!word.empty()) {
    // the main log's own set, already updated when this is the main log
    s.EchoToConsole = className == "TSynLog" ? s.Level : MainLogFamily().Settings().Level;
    s.PerThreadLog = ptIdentifiedInOneFile;
  } else {
    s.EchoToConsole = {};
  }
  s.RotateFileCount = 5;
  s.RotateFileSizeKB = 4096;
  s.FileExistsAction = acAppend;
  if (!logFolder.empty()) {
    s.DestinationPath = WithSlash(std::string(logFolder));
  } else {
    s.DestinationPath = DefaultLogFolder();
    // Just the default folder is created here, not one given by the caller.
    platform::ForceDirectories(s.DestinationPath);
  }
  s.ArchivePath = s.DestinationPath;
  s.CustomFileName = fileName.empty() ? platform::ApplicationName() : WithoutExtension(fileName);
  if (word == "debug") {
    std::string line = FormatStr("[DEBUG] Logging % with level=% to %%.log", className, word,
                                 s.DestinationPath, s.CustomFileName);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
  s.AutoFlushTimeOut = word == "debug" ? 1 : 60;
  family.Apply(s);
  // The copy is made before the assignment, so word may even be a view into appliedWord.
  appliedWord = std::string(word);
}

void SetupLoggingFromCmdLine(std::string& appliedWord) {
  SetLogFileHeader(platform::ApplicationName() + " " + GetFileVersion(""));
  std::string word = GetCmdParamEx("loglevel", 'l');
  // Comes before SetupLogging, which itself prints a line when the word is "debug".
  if (!word.empty()) platform::AllocConsoleWindow();
  SetupLogging("", word, "", appliedWord, "");
  SetEndOfRunStep(EndOfRunStep::Logging, CloseLogs);
}

}  // namespace zarn
