// Logging: the console logger (short level-tagged lines on standard output for
// the user of a console program) and the set-up of the log families that write
// rotated log files (core/log_family.h), from a level word given with
// --loglevel or -l.
#pragma once

#include <string>
#include <string_view>

#include "core/log_family.h"

namespace zarn {

// ---- Console logger

enum class LogLevel { DEBUG, INFO, WARNING, ERROR, CRITICAL };

// "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL".
const char* LogLevelName(LogLevel level);

// Fixed at WARNING: only WARNING, ERROR and CRITICAL lines are printed.
LogLevel CurrentLogLevel();

// Console programs (zarn-get, the default) print console lines; zarnself turns it off.
void SetIsConsoleProgram(bool console);
bool IsConsoleProgram();

// Prints "YYYY-mm-dd hh:nn:ss [LEVEL] text" (local time) on standard output and
// flushes it, when level is at least the current level and this is a console
// program. Callers never pass passwords, tokens or keys in text.
void LogMessage(std::string_view text, LogLevel level);

// ---- Log files

// Event kinds a level word logs ("trace", "debug", "info", "warning", "critical";
// any other non-empty word: errors and exceptions). Empty word: none.
TSynLogLevels LogLevelsOfWord(std::string_view word);

// Configures the family of logClass ("" = the main log "TSynLog"): the word's
// kinds (echoed to standard error as the main log's kinds), 5 rotated files of
// 4096 KB, appending, archives beside the files; folder logFolder, else
// <ZarnBaseDir>/log for LocalSystem, else <local app data>/<application>/log
// (created); file name fileName without extension, else the application name.
// The word "debug" prints "[DEBUG] Logging <class> with level=debug to <file>"
// on standard output and flushes every second (else every 60 s). A later call
// replaces all of it. appliedWord receives the word.
void SetupLogging(std::string_view logClass, std::string_view word, std::string_view fileName,
                  std::string& appliedWord, std::string_view logFolder = "");

// The start-up entry of console programs: the word from --loglevel= or -l, the
// executable's version in the file header, the main log set up with it, and the
// families closed as the last step at the end of the run.
void SetupLoggingFromCmdLine(std::string& appliedWord);

}  // namespace zarn
