#include "platform/locale_formats.h"

namespace zarn::platform {

// The C runtime's strftime on Windows formats %x and %X by the user's locale.
std::string LocaleDateFormat() { return "%x"; }
std::string LocaleTimeFormat() { return "%X"; }

}  // namespace zarn::platform
