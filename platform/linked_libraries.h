// Paths of shared libraries already loaded into the process, found from one of
// their exported symbols.
#pragma once

#include <string>

namespace zarn::platform {

// Path of the loaded library that exports `symbol`; "" when none does.
std::string LoadedLibraryOfSymbol(const char* symbol);

// The loaded libcrypto and libssl ("" for one that is not loaded).
void LinkedCryptoLibraryPaths(std::string& libCrypto, std::string& libSsl);

}  // namespace zarn::platform
