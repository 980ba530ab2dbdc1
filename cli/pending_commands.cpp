// Handlers of the words whose work comes with later changes: each raises the one
// "not implemented yet" error through the normal error path. A handler that gets its
// real body moves out of this file.
#include "cli/zarnget.h"

namespace zarn {

void PZarnGet::StartMemcache() { RaiseNotImplemented(); }
void PZarnGet::DoBuildZarnAgent() { RaiseNotImplemented(); }
void PZarnGet::DoLds() { RaiseNotImplemented(); }
void PZarnGet::DoOpenIdAuth() { RaiseNotImplemented(); }
void PZarnGet::DoInstallMsu() { RaiseNotImplemented(); }
Json PZarnGet::DoEnableCheckCertificate() { RaiseNotImplemented(); }
void PZarnGet::DoRemoveConfig(const TStringArray& names) { RaiseNotImplemented(); }
void PZarnGet::DoAddConfigFromUrl(const std::string& url, const std::string& name, int32_t priority, const std::string& hash) { RaiseNotImplemented(); }
void PZarnGet::DoSetConfigFromFile(const std::string& source, const std::string& hash, bool reset) { RaiseNotImplemented(); }
void PZarnGet::DoSetConfigFromUrl(const std::string& source, const std::string& hash, bool reset) { RaiseNotImplemented(); }
void PZarnGet::DoSetConfigFromBase64(const std::string& source, const std::string& hash, bool reset) { RaiseNotImplemented(); }
std::string PZarnGet::DoGetJsonConfig(const std::string& name) { RaiseNotImplemented(); }
void PZarnGet::DoListAvailableConfig() { RaiseNotImplemented(); }
void PZarnGet::DoTestPerf() { RaiseNotImplemented(); }
void PZarnGet::DoServerRequest() { RaiseNotImplemented(); }
void PZarnGet::DoServerWget() { RaiseNotImplemented(); }
void PZarnGet::DoWget() { RaiseNotImplemented(); }
void PZarnGet::DoWgets() { RaiseNotImplemented(); }
void PZarnGet::DoLocalRequest() { RaiseNotImplemented(); }
void PZarnGet::DoListHosts() { RaiseNotImplemented(); }
void PZarnGet::DoTriggerAction() { RaiseNotImplemented(); }

}  // namespace zarn
