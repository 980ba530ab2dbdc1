/*
 * Wraps the reentrant C library calls, which fill a buffer of the caller, and turns most results
 * into a bool.
 */
#include "platform/c_runtime.h"

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <time.h>


namespace zarn::platform {

bool LocalTime(std::time_t t, std::tm& out) { return ::localtime_r(&t, &out) != nullptr; }
bool UtcTime(std::time_t t, std::tm& out) { return ::gmtime_r(&t, &out) != nullptr; }

// timegm also normalizes the fields of utc in place.
std::time_t UtcEpoch(std::tm& utc) { return ::timegm(&utc); }

long UtcOffsetSeconds(std::time_t t) {

  std::tm local{};
  // A failure gives 0, the same as UTC itself.
  if (!::localtime_r(&t, &local)) return 0;
  return local.tm_gmtoff;
}

bool ParseTimeText(const std::string& text, const char* format, std::tm& out) {
  // Text left over after the format still matches, and fields the format doesn't name keep what
  // out held.
  return ::strptime(text.c_str(), format, &out) != nullptr;
}

void ReleaseFreeHeap() { malloc_trim(0); }

std::string ErrorText(int err) {

  char buf[256];
  // GNU strerror_r answers a pointer that may or may not be buf.
  return ::strerror_r(err, buf, sizeof buf);
}

bool SetEnvVar(const std::string& name, const std::string& value) {
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}
bool UnsetEnvVar(const std::string& name) { return ::unsetenv(name.c_str()) == 0; }

}  // namespace zarn::platform
