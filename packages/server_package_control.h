// Editing a package on the management server without its payload: the stripped
// package (control, manifest, signature, scripts) is fetched, checked, changed,
// re-signed and sent back for the server to merge into the full package.
#pragma once

#include <functional>
#include <string>

#include "connections/uzarnserverconnection.h"
#include "packages/uzarnpackage.h"

namespace zarn {

// Lets server connections make their repository (IZarnServer::GetRepo, see
// connections/server_repo_hooks.h). Programs and tests that use a server's
// repository call it once at start.
void InstallServerRepoHooks();

// (package entry, out message) -> true to build and send.
using TBeforeBuildCallback = std::function<bool(IZarnPackage& package, std::string& message)>;

// False with the reason in message on any failure; the server's archive is unzipped
// only through the safe extraction and re-signed only after its signature checked.
bool ProcessRemotePackageControl(IZarnServer& server, const std::string& packageUuid, IZarnSigner* signer,
                                 IZarnSignatureChecker* checker, TBeforeBuildCallback beforeBuild,
                                 IZarnPackage* package, std::string& message, const std::string& setupText = "",
                                 const std::string& updateText = "", bool ignoreValidityDates = false);

}  // namespace zarn
