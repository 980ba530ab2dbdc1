// Handlers of the words whose work comes with later changes: each raises the one
// "not implemented yet" error through the normal error path. A handler that gets its
// real body moves out of this file.
#include "cli/zarnget.h"

namespace zarn {

void PZarnGet::StartMemcache() { RaiseNotImplemented(); }
void PZarnGet::DoRSearch() { RaiseNotImplemented(); }
void PZarnGet::DoSearchPackage() { RaiseNotImplemented(); }
void PZarnGet::DoDownloadPackage() { RaiseNotImplemented(); }
void PZarnGet::DoShowPackage() { RaiseNotImplemented(); }
void PZarnGet::DoEditPackage() { RaiseNotImplemented(); }
void PZarnGet::DoEdit() { RaiseNotImplemented(); }
void PZarnGet::DoBuildZarnAgent() { RaiseNotImplemented(); }
void PZarnGet::DoStuffExe() { RaiseNotImplemented(); }
void PZarnGet::DoGetStuff() { RaiseNotImplemented(); }
void PZarnGet::DoLds() { RaiseNotImplemented(); }
void PZarnGet::DoOpenIdAuth() { RaiseNotImplemented(); }
void PZarnGet::DoInstallMsu() { RaiseNotImplemented(); }

}  // namespace zarn
