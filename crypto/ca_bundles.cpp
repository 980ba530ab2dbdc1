/*
 * Finds, builds and caches the CA files used to check TLS servers, and fetches certificates from
 * live servers so they can be pinned. A URL is split into host and port, a TLS handshake, directly
 * or through an HTTP proxy, yields the certificates the server sends, and their authority key ids
 * are looked up in a CA bundle to find the issuing chain. That chain is cached in one small file
 * per host, and the full system bundle is the fallback. The state shared between calls lives on
 * disk: the exported system bundle and the cache folder, both judged by file age, and the cache
 * also by ownership and mode.
 */
#include "crypto/ca_bundles.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/format_str.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/temp_files.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "crypto/crypto_internal.h"
#include "crypto/openssl_util.h"
#include "platform/atomic_replace.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "platform/socket.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostBundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr int kTimeoutMs = 10000;
// In days: 4/24 of a day times 86400 is 14400 seconds, so an export is reused for four hours.
constexpr double kExportMaxAgeDays = 4.0 / 24;

// A missing file, an unreadable time or a size of 9 bytes or less counts as stale. An export that
// came out empty is therefore tried again on the next call rather than kept for four hours.
bool IsFresh(const std::string& file) {
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (ec || size <= 9) return false;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return false;
  auto age = fs::file_time_type::clock::now() - mtime;
  return std::chrono::duration<double>(age).count() <= kExportMaxAgeDays * 86400;
}

// The path is worked out once per process, on first use, and the reference stays valid until exit.
// The system account uses the program's own folder, other accounts their local application data,
// so they do not share an export.
const std::string& ExportedBundlePath() {
  static const std::string path = IsLocalSystem()
      ? JoinPath({ZarnBaseDir(), "ssl", "server", "system-cacert.pem"})
      : JoinPath({GetLocalAppDataDir(), ".certifi", "system-cacert.pem"});
  return path;
}

struct Endpoint {
  std::string host;
  int port = 0;
};

// Raises nothing for a bad port: text that is no number, or a value outside 1 to 65535, gives
// false. On false, the output may already be partly filled.
bool ParseEndpoint(const std::string& url, Endpoint& out) {
  TUrlParts parts;
  if (!ParseUrlParts(url, parts) || parts.server.empty()) return false;
  out.host = parts.server;
  // IPv6 literals lose their brackets, "[::1]" becoming "::1", because the connect call and the IP
  // address test take the bare address. ProxyConnect puts them back.
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  if (!parts.port.empty()) {
    try {
      out.port = std::stoi(parts.port);
    } catch (const std::exception&) {
      return false;
    }
  } else {
    // Without a port, "http" means 80 and any other scheme 443.
    out.port = LowerCase(parts.scheme) == "http" ? 80 : 443;
  }
  return out.port > 0 && out.port < 65536;
}

// Asks an HTTP proxy for a tunnel; false unless it answers 200.
bool ProxyConnect(platform::TcpConnection& conn, const Endpoint& target) {
  // A colon in the host marks an IPv6 address, which needs brackets to keep it apart from the
  // port: "::1" and 443 give "[::1]:443".
  std::string hostPort = (target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host) +
                         ":" + std::to_string(target.port);
  std::string req = "CONNECT " + hostPort + " HTTP/1.1\r\nHost: " + hostPort + "\r\n\r\n";
  if (!conn.SendAll(req)) return false;
  std::string head;
  char c;
  // Read byte by byte so nothing of the TLS stream is consumed; the head is bounded.
  while (head.size() < 16384 && head.find("\r\n\r\n") == std::string::npos) {
    int64_t n = conn.Receive(&c, 1);
    // A timeout, an error or a close before the blank line all end the attempt, so a partial
    // answer is not accepted as a tunnel.
    if (n <= 0) return false;
    head += c;
  }
  // The status code follows the first space: in "HTTP/1.1 200 OK" the space is at index 8 and the
  // three characters from index 9 are compared.
  auto sp = head.find(' ');
  return sp != std::string::npos && head.compare(sp + 1, 3, "200") == 0;
}

// Frees the TLS objects on each early return of PeerChain. Members are destroyed after the
// destructor body, which is why the connection outlives the SSL object using its socket. Clearing
// the error queue keeps a failed handshake from confusing later OpenSSL calls on the same thread.
struct TlsPeer {
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  platform::TcpConnection conn;  // closed after the TLS objects are freed
  ~TlsPeer() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    ERR_clear_error();
  }
};

// The chain the server sends; raises with the given texts when `raise` is set.
TX509CertificatesChain PeerChain(const Endpoint& ep, const Endpoint* proxy, bool raise) {
  ossl::EnsureInitialised();
  TX509CertificatesChain chain;
  TlsPeer peer;
  // With a proxy the socket goes to the proxy, while the tunnel request and the TLS server name
  // still carry the target host.
  const Endpoint& first = proxy ? *proxy : ep;
  peer.conn = platform::TcpConnection::Connect(first.host, first.port, kTimeoutMs, kTimeoutMs);
  if (!peer.conn) {
    if (raise) throw EZarnException(FormatStr("Unable to connect to %:%", ep.host, ep.port));
    return chain;
  }
  // The tunnel has to stand before the handshake, since the TLS bytes pass through it. A refusal
  // gives an empty chain even when raising is asked for; the raising caller passes no proxy.
  if (proxy && !ProxyConnect(peer.conn, ep)) return chain;
  peer.ctx = SSL_CTX_new(TLS_client_method());
  if (!peer.ctx) return chain;
  // Trust on first use: the chain is shown for confirmation, not trusted here.
  SSL_CTX_set_verify(peer.ctx, SSL_VERIFY_NONE, nullptr);
  peer.ssl = SSL_new(peer.ctx);
  // Server name indication allows only host names, so it is left out for IP addresses.
  if (!platform::IsIpAddress(ep.host)) SSL_set_tlsext_host_name(peer.ssl, ep.host.c_str());
  // OpenSSL does not take ownership of a descriptor set this way; the connection object still
  // closes it.
  if (SSL_set_fd(peer.ssl, static_cast<int>(peer.conn.NativeHandle())) != 1) {
    if (raise) throw EZarnException("GetPeerCertChainFromServer setfd");
    return chain;
  }
  if (SSL_connect(peer.ssl) != 1) {
    if (raise) throw EZarnException("GetPeerCertChainFromServer connect");
    return chain;
  }
  // On the client side this list starts with the server's own certificate. It belongs to the SSL
  // object and may be null, which the loop condition covers.
  STACK_OF(X509)* sent = SSL_get_peer_cert_chain(peer.ssl);
  for (int i = 0; sent && i < sk_X509_num(sent); ++i)
    chain.push_back(TX509Certificate::CreateFromHandle(sk_X509_value(sent, i)));
  SSL_shutdown(peer.ssl);
  return chain;
}

// Owned by us and writable by nobody else; links are never private.
bool IsPrivate(const std::string& path, bool folder) {
  platform::FileStatus st;
  if (!platform::GetLinkStatus(path, st)) return false;
  if (folder ? !st.IsFolder() : !st.IsRegular()) return false;
  return st.ownedByMe && !st.writableByOthers;
}

// Replaces the file by rename, so a planted file or link is never written through.
void ReplaceFile(const std::string& path, const std::string& content) {
  std::optional<platform::AtomicReplace> replace;
  try {
    replace.emplace(path, 0644 | platform::kModeAlways, platform::AtLink::kReplace);
  } catch (const std::system_error& e) {
    throw EZarnException("Unable to write file " + path + ": " + std::strerror(e.code().value()));
  }
  try {
    // Commit is reached only after a complete write, so a failed write leaves the old file in
    // place.
    if (!replace->file().WriteAll(content)) throw EZarnException("Unable to write file " + path);
    replace->Commit();
  } catch (const std::system_error&) {
    throw EZarnException("Unable to write file " + path);
  }
}

std::string DefaultStrippedFolder() { return JoinPath({ZarnTempDir(), "cacert-stripped"}); }

// Creates the folder 0700 when missing; false when it exists but is not ours alone.
bool EnsurePrivateFolder(const std::string& folder) {
  // Creation fails with an error other than EEXIST when, for instance, the parent folder is
  // missing. The whole path is then created, and the mode is set afterwards because
  // create_directories applies default permissions. An existing folder is not changed, only
  // checked.
  if (!platform::CreateFolder(folder, 0700) && errno != EEXIST) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    platform::SetFileMode(folder, 0700);
  }
  return IsPrivate(folder, true);
}

}  // namespace

// ---- System bundle ---------------------------------------------------------------

std::string ExportSystemStoreAsPEM(const std::string& storeName) {
  // "ROOT" maps to the host's bundle; other names map to a PEM file under the platform root, such
  // as certstore/CA.pem. A store without a file gives "", so results can simply be joined.
  std::string file = storeName == "ROOT" ? std::string(kHostBundle)
                                         : JoinPath({platform::PlatformRoot(), "certstore", storeName + ".pem"});
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return "";
  std::string out;
  for (const auto& cert : ChainInitFromPEM(ossl::ReadWholeFile(file))) {
    // The Windows export writes CR LF line ends.
    for (char c : cert->AsPem()) {
      if (c == '\n') out += '\r';
      out += c;
    }
  }
  return out;
}

// Prefers a bundle shipped under the program folder, then an export not older than four hours, and
// otherwise writes a new one. Forcing skips both the shipped files and the age test. A failed
// write is swallowed and the path returned anyway, so callers may get an older export or a path
// without a file.
std::string GetSystemCABundlePath(bool forceExport) {
  SynLog(sllEnter, "GetSystemCABundlePath");
  std::string base = ZarnBaseDir();
  if (!forceExport) {
    for (const auto& candidate : {JoinPath({base, "lib", "site-packages", "certifi", "cacert.pem"}),
                                  JoinPath({base, "ssl", "server", "cacert.pem"})}) {
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec)) {
        SynLog(sllDebug, FormatStr("GetSystemCABundlePath: %", candidate));
        return candidate;
      }
    }
  }
  const std::string& exported = ExportedBundlePath();
  if (forceExport || !IsFresh(exported)) {
    std::string text = ExportSystemStoreAsPEM("ROOT") + ExportSystemStoreAsPEM("CA");
    std::error_code ec;
    fs::create_directories(fs::path(exported).parent_path(), ec);
    try {
      ReplaceFile(exported, text);
    } catch (const EZarnException&) {
    }
  }
  SynLog(sllDebug, FormatStr("GetSystemCABundlePath: %", exported));
  return exported;
}

// ---- Server chains ---------------------------------------------------------------

TX509CertificatesChain GetPeerCertChainFromServer(const std::string& url) {
  SynLog(sllTrace, FormatStr("GetPeerCertChainFromServer %", url));
  Endpoint ep;
  if (!ParseEndpoint(url, ep)) return {};
  return PeerChain(ep, nullptr, true);
}

// The quiet counterpart of GetPeerCertChainFromServer: a bad URL, a bad proxy or a failed
// connection all give an empty chain, and callers must test for that.
TX509CertificatesChain TServerCertChainGetter::CollectPeerChain(const std::string& url,
                                                                const std::string& proxy) {
  Endpoint ep, px;
  if (!ParseEndpoint(url, ep)) return {};
  if (!proxy.empty() && !ParseEndpoint(proxy, px)) return {};
  try {
    return PeerChain(ep, proxy.empty() ? nullptr : &px, false);
  } catch (const std::exception&) {
    return {};
  }
}

namespace {

// The store's chain of the first collected certificate whose issuer it holds.
TX509CertificatesChain IssuerChainFrom(const TX509CertificatesChain& peer, const std::string& caBundle) {
  if (peer.empty()) return {};
  auto store = TX509Store::Create();
  store->AddPemFromFile(caBundle.empty() ? GetSystemCABundlePath() : caBundle, false, false);
  // Certificates the server sent only select an entry by key id; the returned chain comes from the
  // store. With a server sending leaf and intermediate and a store holding just the root, the leaf
  // finds no issuer, the intermediate finds the root, and the root's chain is returned. Expired
  // certificates and those without an authority key id are skipped.
  for (const auto& cert : peer) {
    if (!cert->IsValidNow()) continue;
    std::string aki = cert->GetAuthorityKeyId();
    if (aki.empty()) continue;
    auto issuer = store->GetCertificateBySubjectKeyId(aki);
    if (!issuer) continue;
    auto chain = store->GetCertificatesChainFromFingerprint(issuer->GetFingerprint(hkSha256));
    if (!chain.empty()) return chain;
  }
  return {};
}

}  // namespace

TX509CertificatesChain TServerCertChainGetter::GetIssuerChain(const std::string& url,
                                                              const std::string& proxy,
                                                              TX509CertificatesChain& peerChain,
                                                              const std::string& caBundle) {
  // Filled before the lookup, so the caller still gets the server's certificates when no issuer is
  // found.
  peerChain = CollectPeerChain(url, proxy);
  try {
    return IssuerChainFrom(peerChain, caBundle);
  } catch (const std::exception&) {
    return {};
  }
}

// Returns "" only for a URL that cannot be parsed. A folder that is not private, an unknown issuer
// or a failed write all lead to the system bundle, which is then used even if another bundle was
// passed in.
std::string GetStrippedDownServerCABundlePath(const std::string& url, const std::string& proxy,
                                              int64_t maxAgeSeconds, const std::string& caBundle,
                                              const std::string& cacheFolder) {
  Endpoint ep;
  if (!ParseEndpoint(url, ep)) return "";
  try {
    std::string folder = cacheFolder.empty() ? DefaultStrippedFolder() : cacheFolder;
    // A cache another local user can write would let them plant a CA.
    if (EnsurePrivateFolder(folder)) {
      // The name is built from the lower-cased host alone, so different ports of one host share a
      // cached file.
      std::string path = JoinPath({folder, SafeFileName(LowerCase(ep.host) + "-issuer.crt")});
      if (IsPrivate(path, false)) {
        std::error_code ec;
        auto age = fs::file_time_type::clock::now() - fs::last_write_time(path, ec);
        if (!ec && std::chrono::duration<double>(age).count() <= static_cast<double>(maxAgeSeconds))
          return path;
      }
      TX509CertificatesChain peer;
      auto chain = TServerCertChainGetter::GetIssuerChain(url, proxy, peer, caBundle);
      if (!chain.empty()) {
        ReplaceFile(path, ChainAsPem(chain));
        return path;
      }
    }
  } catch (const std::exception&) {
  }
  return GetSystemCABundlePath(false);
}

// A missing folder leaves nothing to do and gives true. One failed removal makes the result false,
// but the loop goes on with the remaining entries.
bool ClearStrippedDownCACache(bool force, const std::string& cacheFolder) {
  bool ok = true;
  try {
    std::string folder = cacheFolder.empty() ? DefaultStrippedFolder() : cacheFolder;
    std::error_code ec;
    auto now = fs::file_time_type::clock::now();
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->is_regular_file(ec) && !it->is_symlink(ec)) continue;
      std::error_code tec;
      // Links are given an age of one hour, so they exceed the ten-second limit and are removed
      // even without force; reading their time would follow the link to its target. Regular files
      // younger than that stay, which spares one just written by a concurrent call.
      auto mtime = fs::symlink_status(it->path(), tec).type() == fs::file_type::symlink
                       ? now - std::chrono::hours(1)
                       : fs::last_write_time(it->path(), tec);
      if (!force && std::chrono::duration<double>(now - mtime).count() <= 10) continue;
      if (!fs::remove(it->path(), tec)) ok = false;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  return ok;
}

// ---- Pinning ----------------------------------------------------------------------

std::string SaveCertChainFile(const TX509CertificatesChain& chain, const std::string& folder,
                              bool checkExisting) {
  if (chain.empty() || !chain[0]) return "";
  std::string cn = chain[0]->GetSubjectCN();
  // Wildcard marks are dropped for the file name: "*.example.com" is saved as "example.com.crt".
  for (size_t p; (p = cn.find("*.")) != std::string::npos;) cn.erase(p, 2);
  std::string path = JoinPath({folder, SafeFileName(cn) + ".crt"});
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (checkExisting && fs::exists(path, ec)) {
    std::string existing;
    try {
      existing = TX509Certificate::CreateFromFile(path)->GetFingerprint(hkSha256);
    } catch (const std::exception&) {
    }
    // An existing file that cannot be parsed leaves the fingerprint empty, which also differs, so
    // it is reported rather than overwritten. With an equal fingerprint the file is written again
    // with the current chain.
    if (existing != chain[0]->GetFingerprint(hkSha256))
      throw EZarnException(FormatStr("The certificate file % already exists", path));
  }
  crypto_internal::WriteFile(path, ChainAsPem(chain));
  return path;
}

// An unreachable server raises without a proxy; with one, the empty chain passes on and the result
// is "".
std::string FetchServerCertChain(const std::string& url, const std::string& folder, bool checkExisting,
                                 const std::string& proxy) {
  TX509CertificatesChain chain;
  if (!proxy.empty()) {
    chain = TServerCertChainGetter::CollectPeerChain(url, proxy);
  } else {
    chain = GetPeerCertChainFromServer(url);
    if (chain.empty()) throw Exception("No certificate returned from  GetPeerCertChainFromServer");
  }
  return SaveCertChainFile(chain, folder, checkExisting);
}

// Takes the last certificate sent if it is a self-signed CA, otherwise the last of the chain found
// in the bundle. Null means that neither gave one.
IX509CertificatePtr GetServerCA(const std::string& url, const std::string& proxy, const std::string& caBundle) {
  auto peer = TServerCertChainGetter::CollectPeerChain(url, proxy);
  if (peer.empty()) return nullptr;
  if (peer.back()->IsCA() && peer.back()->IsSelfSigned()) return peer.back();
  try {
    auto chain = IssuerChainFrom(peer, caBundle);
    return chain.empty() ? nullptr : chain.back();
  } catch (const std::exception&) {
    return nullptr;
  }
}

std::string SaveServerCACertificate(const std::string& url, const std::string& folder,
                                    const std::string& caBundle, const std::string& proxy) {
  Endpoint ep;
  if (!ParseEndpoint(url, ep)) return "";
  auto ca = GetServerCA(url, proxy, caBundle);
  if (!ca) return "";
  std::string dir = folder.empty() ? UniqueTempDir("", "ca") : folder;
  std::error_code ec;
  fs::create_directories(dir, ec);
  // Host, CA name and SHA-1 fingerprint together keep files apart when a server changes to another
  // CA of the same name.
  std::string name = SafeFileName(LowerCase(ep.host) + "-" + ca->GetSubjectCN() + "-" +
                                  ca->GetFingerprint(hkSha1) + ".crt");
  std::string path = JoinPath({dir, name});
  crypto_internal::WriteFile(path, ca->AsPem());
  return path;
}

}  // namespace zarn
