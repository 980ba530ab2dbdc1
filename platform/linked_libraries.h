// Paths of shared libraries already loaded into the process, found from one of
// their exported symbols; and texts that a library file reports about itself.
#pragma once

#include <string>

namespace zarn::platform {

// Path of the loaded library that exports `symbol`; "" when none does.
std::string LoadedLibraryOfSymbol(const char* symbol);

// The loaded libcrypto and libssl ("" for one that is not loaded).
void LinkedCryptoLibraryPaths(std::string& libCrypto, std::string& libSsl);

// Loads the library file (it stays loaded; nothing of it is initialised) and answers
// the text that its function `symbol`, taking no argument, returns: "" when the file
// cannot be loaded or lacks the function.
std::string LibraryTextFunction(const std::string& path, const char* symbol);

}  // namespace zarn::platform
