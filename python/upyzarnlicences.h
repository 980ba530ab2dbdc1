// The zarnlicences native module: its function table, its constants, and the
// registration through its native-module slot.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "python/python_module.h"

namespace zarn {

struct TZarnLicencesFunction {
  const char* name;
  bool keywords;        // false: positional arguments only
  TPyNativeFunction fn;
  TPyErrorPolicy policy;
  std::string doc;      // first line: the signature
};

// The registered functions, in the order of registration.
const std::vector<TZarnLicencesFunction>& ZarnLicencesFunctions();

// Fills the zarnlicences slot (once): the functions before initialisation, the
// login-method constants after it.
void InstallZarnLicencesModule();

// The 64-bit increasing identifiers of make_monotonic_id: bit 63 zero, then 32 bits
// of Unix seconds, 16 of the application id and 15 of a counter. Overflow of the
// counter, or a clock that steps back, moves the time part on.
class TMonotonicIdGenerator {
 public:
  explicit TMonotonicIdGenerator(uint16_t appId) : appId_(appId) {}
  int64_t Next();
  struct Stats {
    uint16_t identifier;
    int64_t computed, collisions, lastUnixTime;
  };
  Stats GetStats();

 private:
  std::mutex mutex_;
  uint16_t appId_;
  int64_t lastTime_ = 0, counter_ = 0, computed_ = 0, collisions_ = 0;
};

}  // namespace zarn
