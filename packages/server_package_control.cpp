/*
 * Connects server connections to package repositories and carries out the remote edit of one
 * package. The hooks registered at start build a repository from a server's settings and later
 * keep its key and certificate paths in step with that server. The edit runs in a fixed order
 * inside a temporary folder: download, unzip, load, check the signature, replace scripts, sign
 * again, build, send for merging. Errors on the way are thrown and become a false result with a
 * message at the end.
 */
#include "packages/server_package_control.h"

#include <filesystem>
#include <fstream>

#include "connections/mgmt_server_api.h"
#include "connections/server_repo_hooks.h"
#include "core/names_dates.h"
#include "core/safe_unzip.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"
#include "packages/uZarnRepo.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Deletes the folder on every way out of its scope, exceptions included. remove_all gets an
// error_code because a destructor that throws during unwinding would end the program.
struct RemoveFolder {
  std::string path;
  ~RemoveFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// The stream is closed before it is tested, since buffered bytes may fail to reach the disk only
// at that point. Binary mode keeps line ends as given.
void WriteExactly(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) throw EOSError("Unable to write " + path);
}

}  // namespace

void InstallServerRepoHooks() {
  TServerRepoHooks h;
  h.create = [](IZarnServer& server) -> std::shared_ptr<IZarnRepo> {
    auto repo = TZarnRepo::Create("", false);
    repo->SetSession(server.GetSession());
    // The connection's temporary key is encrypted under a password its session keeps,
    // keyed by the certificate path (as the connection itself looks it up).
    IZarnRepo* self = repo.get();
    // self is a plain pointer because the repository stores this callback; a captured shared_ptr
    // would make the repository own itself and never be freed.
    repo->SetOnGetPrivateKeyPassword([self](const std::string& file, std::string& password) {
      std::string cert = self->GetClientCertificatePath();
      auto session = self->GetSession();
      if (session && !cert.empty() && session->GetPassword(cert, password)) return true;
      return DefaultOnGetPrivateKeyPassword && DefaultOnGetPrivateKeyPassword(file, password);
    });
    repo->LoadFromIniFile(server.GetIniFileName(), server.GetIniSection(), true);
    // The ini settings are loaded first, so a repository URL configured there wins and the
    // server's URL is only a fallback.
    std::string url = server.GetZarnServerURL();
    TUrlParts parts;
    if (repo->GetRepoURL().empty() && !url.empty() && ParseUrlParts(url, parts) &&
        parts.path != mgmtapi::kRepository)
      repo->SetRepoURL(JoinUrl({url, mgmtapi::kRepository}));
    return repo;
  };
  // Written only on a change: the repository may be reading them in another thread.
  h.refresh = [](IZarnRepo& repo, IZarnServer& server) {
    std::string key = server.GetClientPrivateKeyPath(), cert = server.GetClientCertificatePath();
    if (repo.GetClientPrivateKeyPath() != key) repo.SetClientPrivateKeyPath(key);
    if (repo.GetClientCertificatePath() != cert) repo.SetClientCertificatePath(cert);
  };
  h.clearCache = [](IZarnRepo& repo) { repo.ClearCache(); };
  h.packageFileName = [](IZarnRepo& repo, const std::string& uuid) -> std::string {
    Json entry;
    if (!repo.FindPackageByUUIDDV(uuid, entry) || !entry.is_object()) return "";
    auto it = entry.find("filename");
    return it != entry.end() && it->is_string() ? it->get<std::string>() : "";
  };
  SetServerRepoHooks(std::move(h));
}

bool ProcessRemotePackageControl(IZarnServer& server, const std::string& packageUuid, IZarnSigner* signer,
                                 IZarnSignatureChecker* checker, TBeforeBuildCallback beforeBuild,
                                 IZarnPackage* package, std::string& message, const std::string& setupText,
                                 const std::string& updateText, bool ignoreValidityDates) {
  message.clear();
  try {
    if (!package) throw EZarnException("No PackageEntry instance for ProcessRemotePackageControl");
    // What the server sends is re-signed with the administrator's key: never unchecked.
    if (!checker) throw EZarnException("No signature checker for ProcessRemotePackageControl");
    RemoveFolder folder{UniqueTempDir()};
    std::string archive =
        server.Wget(mgmtapi::kGetStrippedPackage, {"package_uuid", packageUuid}, folder.path, "", "stripped.zarn");
    // A path ending in stripped.zarn gives a folder ending in stripped-zarn beside it.
    std::string sources = archive.substr(0, archive.size() - std::string(".zarn").size()) + "-zarn";
    SafeUnzip(archive, sources);
    fs::remove(archive);
    package->LoadControl(sources, false, false);
    package->CheckPackageSignature(checker, true, ignoreValidityDates);
    // Replaced only after the signature check, which must see the scripts as the server sent them.
    // An empty text keeps the server's script.
    if (!setupText.empty()) WriteExactly(JoinPath({sources, "setup.py"}), setupText);
    if (!updateText.empty()) WriteExactly(JoinPath({sources, "update_package.py"}), updateText);
    // Stays false when the callback declines; message then keeps what the callback wrote, and no
    // signer is needed.
    bool result = false;
    if (!beforeBuild || beforeBuild(*package, message)) {
      if (!signer) throw EZarnException("No signer for ProcessRemotePackageControl");
      // With a callback, raising the version is left to it; otherwise it happens here, before
      // signing and building.
      if (!beforeBuild) package->IncrementVersion();
      package->SignSourcesFromManifest(*signer, kDefaultExcludedNames, {}, !setupText.empty());
      std::string built = package->BuildPackage(fs::path(sources).parent_path().string(), &kDefaultExcludedNames);
      message.clear();
      result = server.MergeStrippedPackage(packageUuid, built, message);
    }
    package->SetAttributeString("_server_uuid", server.GetServerUUID());
    return result;
  } catch (const std::exception& e) {
    message = e.what();
    return false;
  }
}

}  // namespace zarn
