// Windows Update commands: the scan runs in the Windows Update layer, reached
// through the hook that the program's main fills in.
#include "cli/zarnget.h"

namespace zarn {

void PZarnGet::DoZarnwuaScan2() {
  TZarnGetHooks& hooks = ZarnGetHooks();
  if (!hooks.ZarnwuaScan2) RaiseNotImplemented();
  hooks.ZarnwuaScan2(*this);
}

}  // namespace zarn
