/*
 * Answers every code with an empty text, without examining it.
 */
#include "platform/system_messages.h"

namespace zarn::platform {

std::string SystemMessageText(uint32_t) { return {}; }

}  // namespace zarn::platform
