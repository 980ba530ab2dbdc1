// The openidconnect module: the OpenID Connect client as a type for scripts.
#pragma once

namespace zarn {

// Fills the openidconnect slot (once): the module docstring and the client type.
void InstallOpenIdConnectModule();

}  // namespace zarn
