// The thread-safe C runtime calls whose names differ between systems (localtime_r
// here, localtime_s there): broken-down times, error texts, environment changes.
#pragma once

#include <ctime>
#include <string>

namespace zarn::platform {

// Local and UTC broken-down time of t; false when t cannot be represented.
bool LocalTime(std::time_t t, std::tm& out);
bool UtcTime(std::time_t t, std::tm& out);
// Seconds since 1970 of a broken-down UTC time (timegm).
std::time_t UtcEpoch(std::tm& utc);
// Local time minus UTC at t, in seconds (east of Greenwich is positive).
long UtcOffsetSeconds(std::time_t t);

// Reads text by a strptime format into out; false when it does not match.
bool ParseTimeText(const std::string& text, const char* format, std::tm& out);

// The system's text for an errno value (thread-safe strerror).
std::string ErrorText(int err);

// Gives the heap's free pages back to the system: after a large passing
// allocation (a parsed answer's text) the memory would stay with the process.
void ReleaseFreeHeap();

// Sets (overwriting) or removes a variable of the process environment.
bool SetEnvVar(const std::string& name, const std::string& value);
bool UnsetEnvVar(const std::string& name);

}  // namespace zarn::platform
