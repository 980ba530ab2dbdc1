#include "packages/server_package_control.h"

#include <filesystem>
#include <fstream>

#include "connections/mgmt_server_api.h"
#include "core/safe_unzip.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

struct RemoveFolder {
  std::string path;
  ~RemoveFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void WriteExactly(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(text.data(), static_cast<std::streamsize>(text.size()));
  f.close();
  if (!f) throw EOSError("Unable to write " + path);
}

}  // namespace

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
    std::string sources = archive.substr(0, archive.size() - std::string(".zarn").size()) + "-zarn";
    SafeUnzip(archive, sources);
    fs::remove(archive);
    package->LoadControl(sources, false, false);
    package->CheckPackageSignature(checker, true, ignoreValidityDates);
    if (!setupText.empty()) WriteExactly(JoinPath({sources, "setup.py"}), setupText);
    if (!updateText.empty()) WriteExactly(JoinPath({sources, "update_package.py"}), updateText);
    bool result = false;
    if (!beforeBuild || beforeBuild(*package, message)) {
      if (!signer) throw EZarnException("No signer for ProcessRemotePackageControl");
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
