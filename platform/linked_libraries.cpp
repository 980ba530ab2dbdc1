/*
 * Asks the dynamic loader which file a symbol came from, and calls text functions in library files
 * opened on demand.
 */
#include "platform/linked_libraries.h"

#include <dlfcn.h>

namespace zarn::platform {

std::string LoadedLibraryOfSymbol(const char* symbol) {
  void* address = dlsym(RTLD_DEFAULT, symbol);
  if (!address) return "";
  Dl_info info{};
  // dladdr names the object that contains the address, so a symbol linked into the program itself
  // gives the program's own name.
  if (!dladdr(address, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

void LinkedCryptoLibraryPaths(std::string& libCrypto, std::string& libSsl) {
  libCrypto = LoadedLibraryOfSymbol("OpenSSL_version_num");
  libSsl = LoadedLibraryOfSymbol("SSL_CTX_new");
}

std::string LibraryTextFunction(const std::string& path, const char* symbol) {
  // Local binding: the library's symbols must not stand in for the program's.
  void* handle = dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle) return "";
  // The cast is unchecked: the symbol must really be such a function.
  auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, symbol));
  const char* text = fn ? fn() : nullptr;
  return text ? text : "";
}

}  // namespace zarn::platform
