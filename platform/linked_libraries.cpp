#include "platform/linked_libraries.h"

#include <dlfcn.h>

namespace zarn::platform {

std::string LoadedLibraryOfSymbol(const char* symbol) {
  void* address = dlsym(RTLD_DEFAULT, symbol);
  if (!address) return "";
  Dl_info info{};
  if (!dladdr(address, &info) || !info.dli_fname) return "";
  return info.dli_fname;
}

void LinkedCryptoLibraryPaths(std::string& libCrypto, std::string& libSsl) {
  libCrypto = LoadedLibraryOfSymbol("OpenSSL_version_num");
  libSsl = LoadedLibraryOfSymbol("SSL_CTX_new");
}

}  // namespace zarn::platform
