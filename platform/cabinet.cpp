/*
 * Gets the cabinet plugin and passes the request on to it; when loading throws, the caller sees
 * CabResult::Unreadable with the exception's text in error.
 */
#include "platform/cabinet.h"

#include <exception>

#include "platform/plugin_loader.h"

namespace zarn::platform {

CabResult CabReadMember(const std::string& cabFile, const std::string& member, uint64_t maxBytes,
                        std::string& out, std::string& error) {
  ICabinetReader* reader = nullptr;
  try {
    reader = &LoadPlugin<ICabinetReader>("cabinet");
  } catch (const std::exception& e) {
    error = e.what();
    return CabResult::Unreadable;
  }
  return reader->ReadMember(cabFile, member, maxBytes, out, error);
}

}  // namespace zarn::platform
