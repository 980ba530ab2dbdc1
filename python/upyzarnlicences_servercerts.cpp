// zarnlicences: a server's certificates, its issuer and the per-server CA bundles.
#include <string>

#include "crypto/ca_bundles.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

// Each function parses its Python arguments, passes an absent optional string on as an empty one,
// calls a native routine and converts the answer to a Python object. The functions that take a URL
// make the native call inside a TPyAllowThreads scope, so other Python threads can run meanwhile.
// They build the Python result only after that scope has closed, because Python objects may be
// created only while the interpreter lock is held.
PPyObject GetStrippedDownServerCaBundlePath(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"url", "http_proxy", "max_age_secs", "ca_bundle_path", nullptr};
  const char* url = nullptr;
  const char* proxy = nullptr;
  long long maxAge = 3600;
  const char* bundle = nullptr;
  PyParseArgs(args, kwargs,
              "s|zLz:get_stripped_down_server_ca_bundle_path(url: str, http_proxy: str = None, max_age_secs: int = "
              "3600, ca_bundle_path: str = None) -> str",
              kw, &url, &proxy, &maxAge, &bundle);
  std::string path;
  {
    // url, proxy and bundle point into strings owned by the argument objects, which the caller
    // keeps alive for the call, so they stay readable without the lock.
    TPyAllowThreads unlocked;
    path = GetStrippedDownServerCABundlePath(url, proxy ? proxy : "", maxAge, bundle ? bundle : "");
  }
  return Str(path);
}

PPyObject GetPeerCertChainFromServerFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"url", "server_ssl_dir", "http_proxy", "fail_if_exists", nullptr};
  const char* url = nullptr;
  const char* folder = nullptr;
  const char* proxy = nullptr;
  // The p format code writes an int, so a bool variable would not fit here.
  int failIfExists = 0;
  PyParseArgs(args, kwargs,
              "ss|zp:get_peer_cert_chain_from_server(url: str, server_ssl_dir: str, http_proxy: str = None, "
              "fail_if_exists: bool = False) -> str",
              kw, &url, &folder, &proxy, &failIfExists);
  std::string path;
  {
    TPyAllowThreads unlocked;
    path = FetchServerCertChain(url, folder, failIfExists != 0, proxy ? proxy : "");
  }
  return Str(path);
}

PPyObject ClearStrippedDownCaCache(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"force", nullptr};
  int force = 0;
  PyParseArgs(args, kwargs, "|p:clear_stripped_down_ca_cache(force: bool=False)->bool", kw, &force);
  return Bool(ClearStrippedDownCACache(force != 0));
}

PPyObject GetServerCa(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"url", "http_proxy", nullptr};
  const char* url = nullptr;
  const char* proxy = nullptr;
  PyParseArgs(args, kwargs, "s|z:get_server_ca(url: str, http_proxy: str = None) -> str", kw, &url, &proxy);
  std::string pem;
  {
    TPyAllowThreads unlocked;
    // The certificate pointer lives only inside the if, so its text is copied to pem while it is
    // held. A null certificate leaves pem empty, which is returned as None.
    if (IX509CertificatePtr ca = GetServerCA(url, proxy ? proxy : "")) pem = ca->AsPem();
  }
  return pem.empty() ? None() : Str(pem);
}

}  // namespace zarn::zl
