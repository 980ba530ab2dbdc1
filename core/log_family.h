// Log families: named logs (the main log "TSynLog", the peer cache log
// "TPeercacheLog", ...) that write event lines into rotating files.
//
// A family logs the event kinds of its Level set into <DestinationPath>
// <CustomFileName>.log, and echoes the kinds of its EchoToConsole set to standard
// error. Lines are buffered and written every AutoFlushTimeOut seconds by one
// background thread, when the buffer fills, and at CloseLogs. When the file
// would pass RotateFileSizeKB, it becomes name.1.log (older ones move up to
// name.<RotateFileCount>.log); the file pushed past the last number is added to
// <ArchivePath><CustomFileName>-YYYY-MM.zip and deleted.
//
// A family with an empty Level set opens no file and starts no thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace zarn {

// ---- Event kinds

enum TSynLogLevel : uint8_t {
  sllNone, sllInfo, sllDebug, sllTrace, sllWarning, sllError, sllEnter, sllLeave,
  sllLastError, sllException, sllExceptionOS, sllMemory, sllStackTrace, sllFail,
  sllSQL, sllCache, sllResult, sllDB, sllHTTP, sllClient, sllServer, sllServiceCall,
  sllServiceReturn, sllUserAuth, sllCustom1, sllCustom2, sllCustom3, sllCustom4,
  sllNewRun, sllDDDError, sllDDDInfo, sllMonitoring,
};
constexpr int kSynLogLevelCount = sllMonitoring + 1;

// Short name of a kind as written in log lines ("info", "ERROR", "EXC", ...).
const char* SynLogLevelName(TSynLogLevel level);

// A set of event kinds.
class TSynLogLevels {
 public:
  constexpr TSynLogLevels() = default;
  constexpr TSynLogLevels(std::initializer_list<TSynLogLevel> levels) {
    for (auto l : levels) bits_ |= Bit(l);
  }
  static constexpr TSynLogLevels FromBits(uint64_t bits) {
    TSynLogLevels s;
    s.bits_ = bits;
    return s;
  }
  // Every kind but sllNone.
  static constexpr TSynLogLevels All() { return FromBits(((uint64_t{1} << kSynLogLevelCount) - 1) & ~1ull); }

  constexpr bool Contains(TSynLogLevel l) const { return bits_ & Bit(l); }
  constexpr bool Empty() const { return bits_ == 0; }
  constexpr uint64_t Bits() const { return bits_; }
  constexpr TSynLogLevels Without(TSynLogLevels other) const { return FromBits(bits_ & ~other.bits_); }
  friend constexpr bool operator==(TSynLogLevels a, TSynLogLevels b) { return a.bits_ == b.bits_; }

 private:
  static constexpr uint64_t Bit(TSynLogLevel l) { return uint64_t{1} << l; }
  uint64_t bits_ = 0;
};

enum TSynLogPerThreadLog { ptMergedInOneFile, ptOneFilePerThread, ptIdentifiedInOneFile, ptNoThreadProcess };
enum TSynLogExistsAction { acOverwrite, acAppend };

// ---- Family settings

struct TSynLogSettings {
  TSynLogLevels Level;
  TSynLogLevels EchoToConsole;
  TSynLogPerThreadLog PerThreadLog = ptMergedInOneFile;
  int RotateFileCount = 0;     // 0: the file grows without rotation
  int RotateFileSizeKB = 0;
  TSynLogExistsAction FileExistsAction = acOverwrite;
  std::string DestinationPath;  // folder, with trailing "/"; created when the file opens
  std::string ArchivePath;      // folder of the monthly zip archives
  std::string CustomFileName;   // file name without ".log"
  int AutoFlushTimeOut = 0;     // seconds; 0: only when the buffer fills and at close
};

class TSynLogFamily {
 public:
  explicit TSynLogFamily(std::string className);
  ~TSynLogFamily();
  TSynLogFamily(const TSynLogFamily&) = delete;
  TSynLogFamily& operator=(const TSynLogFamily&) = delete;

  const std::string& ClassName() const { return className_; }

  TSynLogSettings Settings() const;
  // Replaces every setting; the open file is closed when its name changes.
  void Apply(const TSynLogSettings& settings);

  // True when the kind goes to the file or the console: lets callers skip building texts.
  bool Enabled(TSynLogLevel level) const;
  // One event; line breaks in text are written as spaces so a line is one event.
  void Log(TSynLogLevel level, std::string_view text);

  // Writes buffered lines; Close also closes the file (a later event reopens it).
  void Flush();
  void Close();

  // Path of the current file, from the settings.
  std::string FileName() const;

 private:
  struct Impl;
  friend struct LogFlusher;
  std::string className_;
  std::unique_ptr<Impl> impl_;
};

// The family of a log class, created on first use and kept for the process.
TSynLogFamily& SynLogFamily(std::string_view className);

// The main log's family ("TSynLog") and an event into it.
TSynLogFamily& MainLogFamily();
void SynLog(TSynLogLevel level, std::string_view text);

// Stops the flush thread, then flushes and closes every family: the last step at
// the end of a run (also run at exit). Events logged later reopen their files.
void CloseLogs();

// Header written first in each file opened (program and version).
void SetLogFileHeader(std::string header);

}  // namespace zarn
