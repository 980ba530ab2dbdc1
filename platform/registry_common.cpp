// The parts of the registry that need no system call: both systems share them.
#include "platform/registry.h"

namespace zarn::platform {

const char* RegHiveName(RegHive hive) {
  switch (hive) {
    case RegHive::LocalMachine: return "HKEY_LOCAL_MACHINE";
    case RegHive::CurrentUser: return "HKEY_CURRENT_USER";
    case RegHive::ClassesRoot: return "HKEY_CLASSES_ROOT";
    case RegHive::Users: return "HKEY_USERS";
  }
  return "HKEY_LOCAL_MACHINE";
}

}  // namespace zarn::platform
