// The user's locale formats for dates and times, as strftime patterns.
#pragma once

#include <string>

namespace zarn::platform {

std::string LocaleDateFormat();
std::string LocaleTimeFormat();

}  // namespace zarn::platform
