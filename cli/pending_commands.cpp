// Handlers of the words whose work comes with later changes: each raises the one
// "not implemented yet" error through the normal error path. A handler that gets its
// real body moves out of this file.
#include "cli/zarnget.h"

namespace zarn {

void PZarnGet::StartMemcache() { RaiseNotImplemented(); }

}  // namespace zarn
