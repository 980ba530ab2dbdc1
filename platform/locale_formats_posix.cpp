/*
 * Answers the patterns that nl_langinfo holds for the process's current locale.
 */
#include "platform/locale_formats.h"

#include <langinfo.h>

namespace zarn::platform {

std::string LocaleDateFormat() { return nl_langinfo(D_FMT); }
std::string LocaleTimeFormat() { return nl_langinfo(T_FMT); }

}  // namespace zarn::platform
