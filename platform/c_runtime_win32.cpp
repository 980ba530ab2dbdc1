/*
 * Gives the same calls on Microsoft's C runtime, whose secure variants return an error number, 0
 * for success, and take the result before the time.
 */
#include "platform/c_runtime.h"

#include <windows.h>

#include <malloc.h>

#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <locale>
#include <sstream>


#include "platform/wide_text.h"

namespace zarn::platform {

bool LocalTime(std::time_t t, std::tm& out) { return localtime_s(&out, &t) == 0; }
bool UtcTime(std::time_t t, std::tm& out) { return gmtime_s(&out, &t) == 0; }

std::time_t UtcEpoch(std::tm& utc) { return _mkgmtime(&utc); }

long UtcOffsetSeconds(std::time_t t) {

  std::tm local{};
  if (localtime_s(&local, &t) != 0) return 0;
  // This tm has no offset field, so the local fields are read back as if they were UTC: one hour
  // east, t = 0 becomes 01:00, and 3600 - 0 is the offset.
  return static_cast<long>(_mkgmtime(&local) - t);
}

bool ParseTimeText(const std::string& text, const char* format, std::tm& out) {
  std::istringstream in(text);
  // The classic locale keeps month and day names English whatever the global locale is.
  in.imbue(std::locale::classic());
  in >> std::get_time(&out, format);
  return !in.fail();
}

void ReleaseFreeHeap() { _heapmin(); }

std::string ErrorText(int err) {

  char buf[256];
  if (strerror_s(buf, sizeof buf, err) != 0) return "Unknown error";
  return buf;
}

// Both the Win32 block (child processes) and the C runtime's copy (getenv) change.
bool SetEnvVar(const std::string& name, const std::string& value) {
  bool ok = SetEnvironmentVariableW(Widen(name).c_str(), Widen(value).c_str()) != 0;
  // _putenv_s stands left of && so that it runs even when the Win32 call failed.
  return _putenv_s(name.c_str(), value.c_str()) == 0 && ok;
}
bool UnsetEnvVar(const std::string& name) {
  bool ok = SetEnvironmentVariableW(Widen(name).c_str(), nullptr) != 0;
  // An empty value makes _putenv_s remove the variable.
  return _putenv_s(name.c_str(), "") == 0 && ok;
}

}  // namespace zarn::platform
