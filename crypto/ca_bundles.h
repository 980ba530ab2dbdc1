// CA bundle files for TLS checks: the system bundle, per-server stripped bundles
// holding only one server's issuer chain, and the pinning of a server's own
// certificates or CA into ".crt" files.
#pragma once

#include <string>

#include "crypto/uzarncrypto.h"

namespace zarn {

// The CA bundle in use: a shipped one under the base directory, else the export
// of the system stores (rewritten when older than 4 hours or forced).
std::string GetSystemCABundlePath(bool forceExport = false);
// PEM of a system store: "ROOT" is the host's CA bundle, other names a PEM file
// <platform root>/certstore/<name>.pem (empty when absent).
std::string ExportSystemStoreAsPEM(const std::string& storeName);

// The chain the server sends (leaf first), without any verification: for pinning.
// Raises on network and TLS failures; empty for an unparsable URL.
TX509CertificatesChain GetPeerCertChainFromServer(const std::string& url);

class TServerCertChainGetter {
 public:
  // The issuer chain of the server's certificate as found in the CA bundle (the
  // system bundle when empty); `peerChain` gets what the server sent. Empty on failure.
  static TX509CertificatesChain GetIssuerChain(const std::string& url, const std::string& proxy,
                                               TX509CertificatesChain& peerChain,
                                               const std::string& caBundle = "");
  // The server's chain, through the proxy when one is given; empty on failure.
  static TX509CertificatesChain CollectPeerChain(const std::string& url, const std::string& proxy);
};

// Path of the server's stripped bundle in the cache folder (default
// <ZarnTempDir>/cacert-stripped), rebuilt when older than maxAgeSeconds or not
// private to the current user; the system bundle when it cannot be built.
std::string GetStrippedDownServerCABundlePath(const std::string& url, const std::string& proxy = "",
                                              int64_t maxAgeSeconds = 3600,
                                              const std::string& caBundle = "",
                                              const std::string& cacheFolder = "");
// Deletes the cached files (only those older than 10 seconds unless forced).
bool ClearStrippedDownCACache(bool force, const std::string& cacheFolder = "");

// Writes the server's chain to <folder>/<CN without "*.">.crt and answers the path.
std::string FetchServerCertChain(const std::string& url, const std::string& folder,
                                 bool checkExisting = false, const std::string& proxy = "");
std::string SaveCertChainFile(const TX509CertificatesChain& chain, const std::string& folder,
                              bool checkExisting = false);
// The CA that issued the server's certificate, or none.
IX509CertificatePtr GetServerCA(const std::string& url, const std::string& proxy = "",
                                const std::string& caBundle = "");
// Writes that CA to <folder>/<host>-<CN>-<sha1>.crt; "" when there is none.
std::string SaveServerCACertificate(const std::string& url, const std::string& folder = "",
                                    const std::string& caBundle = "", const std::string& proxy = "");

}  // namespace zarn
