/*
 * Builds package archives from a sources folder, signs archives and folders, and answers questions
 * about the files and certificate a package holds. A new archive is written under a temporary name
 * in the target's own folder and renamed over the target once complete, so the object's path, hash
 * and size change only afterwards. Signing runs in a fixed order: the control attributes first,
 * then the manifest with the hash of the resulting control text, then the signature over the
 * manifest text. Methods choose between the archive at localPath_ and the folder at sourcesPath_.
 * Code that changes the archive or the signing files also clears archiveContent_, the in-memory
 * archive that HasFile falls back to.
 */
#include "packages/uzarnpackage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "core/atomic_file.h"
#include "core/json_utils.h"
#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"
#include "crypto/openssl_util.h"
#include "packages/package_internal.h"
#include "packages/package_zip.h"
#include "platform/atomic_replace.h"
#include "platform/clock.h"
#include "platform/process_id.h"

namespace zarn {

namespace fs = std::filesystem;
using pkgint::SFmt;

namespace {

using pkgint::IsDir;
using pkgint::IsFile;
using pkgint::FullPath;

// EVP_Digest sets len to the digest's real size, so only those bytes of the larger buffer become
// hex: 32 bytes, hence 64 characters.
std::string Sha256Hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  return HexLower(md, len);
}
// A power cut leaves the old file or the new one, never a short one.
void WriteFile(const std::string& path, const std::string& text) { WriteFileAtomic(path, text); }
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}
bool SameNoCase(const std::string& a, const std::string& b) { return LowerCase(a) == LowerCase(b); }

// Signing replaces these members. SignPackage keeps them out of the file walk and drops old copies
// in any letter case. The manifest cannot list itself, nor the signature made over it, so
// finishManifest adds back entries for the control and certificate alone.
const TStringArray kSigningMembers = {"ZARN/signature.sha256", "ZARN/manifest.sha256", "ZARN/control",
                                      "ZARN/certificate.crt"};

// Dividing by 1000.0 rather than 1000 keeps the milliseconds as a fraction of a second.
TDateTime NowUtc() { return UnixToDateTime(platform::CurrentClock().UnixMs() / 1000.0); }

// A new file beside `target`, renamed over it only once complete.
std::string SiblingTemp(const std::string& target) {
  // Staying in the target's folder keeps the later rename within one file system. The process id
  // and the clock value keep the names of concurrent writers apart.
  return target + ".tmp" + std::to_string(platform::CurrentProcessId()) + "-" +
         std::to_string(platform::CurrentClock().MonotonicMs());
}

// ZIP_TRUNCATE ignores whatever an existing file at this path holds. libzip writes the archive
// when it is closed, so until then the handle can still be discarded.
zip_t* CreateZip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw EZarnException("Unable to create zip " + path);
  return za;
}

// The source refers to the caller's bytes without copying them (last argument 0), so they must
// stay alive until the archive is committed. A successful zip_file_add takes over the source;
// after a failure it is still ours to free.
void AddBytes(zip_t* za, const std::string& name, const std::string& bytes) {
  zip_source_t* src = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
  zip_int64_t idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) : -1;
  if (idx < 0) {
    if (src) zip_source_free(src);
    throw EZarnException("Unable to add " + name + " to zip: " + zip_strerror(za));
  }
  zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
}

// Finishes the archive and puts it in place. Either failure removes the temporary file and raises,
// so callers have no cleanup of their own to do after this call.
void CommitTemp(zip_t* za, const std::string& tmp, const std::string& target) {
  try {
    pkgint::ZipCommit(za, target);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  // Flushed before the rename, so a power cut never leaves a short package.
  if (!platform::CommitReplacement(tmp, target)) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw EOSError("Unable to replace " + target);
  }
}

}  // namespace

// Copies the members that drop does not pick, then adds the given ones. When the archive does not
// exist yet there is nothing to copy, and the result holds only the added members;
// BuildManagementPackage relies on that.
void TZarnPackage::RewriteArchive(const std::string& archive,
                                  const std::function<bool(const std::string&)>& drop,
                                  const std::vector<std::pair<std::string, std::string>>& added) {
  std::string tmp = SiblingTemp(archive);
  pkgint::ZipPtr src;
  if (IsFile(archive)) src = pkgint::OpenZipRead(archive);
  zip_t* dst = CreateZip(tmp);
  try {
    if (src) {
      zip_int64_t count = zip_get_num_entries(src.get(), 0);
      for (zip_int64_t i = 0; i < count; ++i) {
        auto ui = static_cast<zip_uint64_t>(i);
        const char* n = zip_get_name(src.get(), ui, ZIP_FL_ENC_RAW);
        std::string name = n ? n : "";
        // Dropping an old member is also how it gets replaced: the new bytes under the same name
        // are added after this loop.
        if (drop(name)) continue;
        // ZIP_FL_COMPRESSED passes the packed data through without unpacking it. libzip reads it
        // only when dst is closed, so src has to stay open until CommitTemp is done.
        zip_source_t* s = zip_source_zip(dst, src.get(), ui, ZIP_FL_COMPRESSED, 0, 0);
        if (!s || zip_file_add(dst, name.c_str(), s, ZIP_FL_ENC_RAW) < 0) {
          if (s) zip_source_free(s);
          throw EZarnException("Unable to copy " + name + " into zip " + archive);
        }
      }
    }
    for (const auto& [name, bytes] : added) AddBytes(dst, name, bytes);
  } catch (...) {
    // Discarding closes the handle without writing, which has to come before the temporary file is
    // removed.
    zip_discard(dst);
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  CommitTemp(dst, tmp, archive);
  archiveContent_.clear();
}

// Checks the folder and control data, lists the files, writes them to a temporary archive and
// renames it. localPath_ is emptied at the start and set only after the rename, so a failed or
// canceled build leaves no path to an older archive. A null excludedNames selects the default
// exclusions.
std::string TZarnPackage::BuildPackage(const std::string& targetDir, const TStringArray* excludedNames,
                                       const TStringArray& masks) {
  localPath_.clear();
  if (sourcesPath_.empty())
    throw EZarnNotSourcesDirPackage(
        SFmt("Error building package %s: There is no sources path", {GetPackage()}));
  std::string zarnDir = JoinPath({sourcesPath_, "ZARN"});
  if (!IsDir(zarnDir))
    throw EZarnNotSourcesDirPackage(SFmt("Error building package %s: There is no ZARN directory in %s",
                                         {GetPackage(), sourcesPath_}));
  if (!IsFile(JoinPath({zarnDir, "control"})))
    throw EZarnNotSourcesDirPackage(SFmt(
        "Error building package %s: There is no control file in ZARN directory %s", {GetPackage(), zarnDir}));
  ParsedVersion();
  if (!IsValidArchitecture())
    throw EZarnBadControl(SFmt("Architecture should be one of (%s)", {StrJoin(",", kArchitectures)}));
  SetFilename(PackageFileName(false));
  // Without a target folder the archive goes beside the sources folder, in its parent, and so
  // never becomes part of its own content.
  std::string target = targetDir.empty() ? FullPath(JoinPath({sourcesPath_, ".."})) : targetDir;
  if (!IsDir(target))
    throw Exception(SFmt("Bad directory %s for package %s build", {target, GetPackage()}));
  const TStringArray& names = excludedNames ? *excludedNames : kDefaultExcludedNames;
  std::string archive = FullPath(JoinPath({target, GetFilename()}));
  std::shared_ptr<IProgressNotification> step;
  if (auto p = PackageProgressNotification()) step = p->NewStep(FormatStr("Building package %", archive), "", 100);

  // Walk first (names fixed, folders in byte order), then one archive write.
  struct Item {
    // rel is the member name inside the archive, with "/" between parts and at the end of a
    // folder; full is the path on disk.
    std::string rel, full;
    bool dir;
  };
  std::vector<Item> items;
  // Answers whether the folder contributed anything. Only a folder that did not gets an entry of
  // its own: with "a" holding just an empty "b", the walk adds "a/b/" and no "a/", since unpacking
  // "a/b/" makes both.
  std::function<bool(const std::string&)> walk = [&](const std::string& rel) -> bool {
    std::string dir = rel.empty() ? sourcesPath_ : JoinPath({sourcesPath_, rel});
    std::vector<std::string> entries;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      entries.push_back(it->path().filename().string());
    // A folder that cannot be listed to its end stops the build; going on would produce a package
    // that silently lacks files.
    if (ec) throw EOSError("Unable to list " + dir);
    // Directory iteration has no defined order. Sorting makes the member order depend on the names
    // alone.
    std::sort(entries.begin(), entries.end());
    bool added = false;
    for (const auto& e : entries) {
      std::string relName = rel.empty() ? e : rel + "/" + e;
      // An excluded folder is never walked, so everything below it is left out too.
      if (IsExcludedPath(relName, masks, names)) continue;
      std::string full = JoinPath({sourcesPath_, relName});
      std::error_code e2;
      // status follows links: a link to a file is packed with the content of that file, while a
      // link to a folder is skipped below, which also keeps a link to a parent folder from causing
      // endless recursion. Broken links and special files match neither branch and are left out.
      auto st = fs::status(full, e2);
      if (fs::is_directory(st)) {
        if (fs::is_symlink(fs::symlink_status(full, e2))) continue;
        if (!walk(relName)) items.push_back({relName + "/", full, true});
        added = true;
      } else if (fs::is_regular_file(st)) {
        items.push_back({relName, full, false});
        added = true;
      }
    }
    return added;
  };
  walk("");

  std::vector<pkgint::ZipWriteItem> members;
  members.reserve(items.size());
  for (const auto& it : items)
    members.push_back({it.rel, it.dir ? std::string() : it.full, !it.dir && pkgint::IsStoredExtension(it.rel)});
  pkgint::ZipWriteOptions options;
  // Starts at a value no percentage has, so that 0 is reported as well.
  int64_t shown = -1;
  if (step)
    options.progress = [&](int64_t done, int64_t total) {
      // Reports only when the whole percentage changes: 50 of 200 bytes gives 25, and 51 gives 25
      // again and is not shown. An empty total counts as 100, which avoids a division by zero.
      int64_t percent = total > 0 ? done * 100 / total : 100;
      if (percent != shown) {
        shown = percent;
        step->UpdateProgress(percent, 100);
      }
      // Answering false asks the writer to stop; the outcome comes back as written.canceled and is
      // handled after the temporary file has been closed.
      return !step->GetCanceled();
    };
  std::string tmp = SiblingTemp(archive);
  pkgint::ZipWriteResult written;
  try {
    written = pkgint::WriteZipMembers(tmp, members, options);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  std::error_code ec;
  if (written.canceled) {
    fs::remove(tmp, ec);
    throw Exception("Canceled by user");
  }
  if (!platform::CommitReplacement(tmp, archive)) {
    fs::remove(tmp, ec);
    throw EOSError("Unable to replace " + archive);
  }
  localPath_ = archive;
  archiveContent_.clear();
  // The writer hashed the archive while writing it.
  SetMd5sum(written.md5);
  SetSize(written.size);
  if (step) step->Finish();
  return localPath_;
}

// Builds an archive whose single member is ZARN/control, made from the attributes in memory. A
// package with a sources folder is refused, because its files would be missing from the result.
std::string TZarnPackage::BuildManagementPackage(const std::string& targetDir) {
  if (!sourcesPath_.empty())
    throw Exception(SFmt("Package %s must not have local sources, can't build management package",
                         {GetPackage()}));
  ParsedVersion();
  if (!IsValidArchitecture())
    throw EZarnBadControl(FormatStr("Package % (%): Architecture should be one of (%)", GetPackage(),
                                    GetPackageUUID(), StrJoin(",", kArchitectures)));
  SetFilename(PackageFileName(false));
  std::string text = ControlAsText();
  std::string target = targetDir.empty() ? ZarnTempDir() : targetDir;
  if (!IsDir(target)) throw Exception(SFmt("Bad target directory %s for package build", {target}));
  std::string archive = FullPath(JoinPath({target, GetFilename()}));
  std::error_code ec;
  // With the old file gone, RewriteArchive has nothing to open, so a damaged archive left under
  // this name cannot make the build fail.
  fs::remove(archive, ec);
  RewriteArchive(archive, [](const std::string&) { return true; }, {{"ZARN/control", text}});
  // Only an archive placed in the temporary folder is registered as a temporary file; one in a
  // folder the caller chose is left to the caller.
  if (targetDir.empty()) RegisterTempFile(archive);
  localPath_ = archive;
  return localPath_;
}

// Gives the package a new UUID, fills in the signing attributes and signs the attributes in
// memory. Nothing is written to disk: callers take ControlAsText afterwards and store it
// themselves. An existing signature date is kept only on request and only when it is not empty.
std::string TZarnPackage::SignControl(IZarnSigner& signer, bool keepSignatureDate) {
  NewPackageUUID();
  SetSignedAttributes(AllControlAttributes());
  if (!keepSignatureDate || GetAttributeString("signature_date").empty()) SetSignatureDate(NowUtc());
  // Sign the values as the control file gives them back (line breaks, trimmed
  // edges, integers), so the package passes its own check after reloading.
  TZarnPackage echo;
  echo.LoadFromControlText(ControlAsText());
  // An attribute that does not survive the round trip through the control text is deleted, since a
  // reader of the file could not see it and would verify different data.
  for (const auto& n : AllControlAttributes()) {
    Json v;
    if (echo.TryGetAttribute(n, v, nullptr))
      SetAttribute(n, v);
    else
      DeleteAttribute(n);
  }
  const TStringArray& attrs = AllControlAttributes();
  signer.SignJson(attributes_, &attrs, true, GetSignatureDate(), false);
  attributes_.erase("signer_certificate");
  modified_ = true;
  return "";
}

// Signs the archive when localPath_ is an existing file, otherwise the sources folder, and returns
// the Base64 signature. The archive form rewrites the file, so its MD5, its size and sometimes its
// name change; the folder form writes the signing files into ZARN.
std::string TZarnPackage::SignPackage(IZarnSigner& signer, bool keepSignatureDate,
                                      const TStringArray* excludedNames, const TStringArray& masks) {
  NormalizeOsConditions(false);
  // The icon hash is an attribute, so it is refreshed before SignControl turns the attributes into
  // the text that gets signed.
  UpdateIconSha256sum();
  std::string pem = signer.CertificatesAsPem();
  bool archive = IsFile(localPath_);
  if (!archive && !IsDir(sourcesPath_))
    throw Exception(SFmt("Can't sign package %s, no valid localpath or sourcespath given", {AsRequirement()}));
  SignControl(signer, keepSignatureDate);
  std::string control = ControlAsText();
  TStringArray names = excludedNames ? *excludedNames : kDefaultExcludedNames;
  names.insert(names.end(), kSigningMembers.begin(), kSigningMembers.end());
  TStringArray forbidden;
  // BuildManifest raises when it meets one of these names, so a signer without the code signing
  // right cannot sign a package that has them.
  if (!signer.CanSignCode()) forbidden = {"setup.py", "update_package.py"};
  archiveContent_.clear();
  Json manifest = Json::array();
  std::shared_ptr<IProgressNotification> step;
  // Hashes the control text and certificate held in memory, as the copies in the archive may still
  // be the old ones. The returned text must be signed and stored byte for byte, because the
  // signature covers exactly these bytes.
  auto finishManifest = [&] {
    Json kept = Json::array();
    for (auto& e : manifest) {
      bool signing = false;
      for (const auto& m : kSigningMembers)
        if (SameNoCase(e[0].get<std::string>(), m)) signing = true;
      if (!signing) kept.push_back(e);
    }
    manifest = std::move(kept);
    manifest.push_back(Json::array({"ZARN/control", Sha256Hex(control)}));
    manifest.push_back(Json::array({"ZARN/certificate.crt", Sha256Hex(pem)}));
    SortManifest(manifest);
    return ManifestText(manifest, true);
  };
  if (archive) {
    if (auto p = PackageProgressNotification()) step = p->NewStep(FormatStr("Signing package %", localPath_), "", 100);
    std::string saveSources = sourcesPath_;
    // With the sources path empty, the manifest describes the archive being signed and not an
    // unpacked folder that may have changed since.
    sourcesPath_.clear();
    try {
      BuildManifest(manifest, &names, masks, forbidden, step.get());
    } catch (const EZarnPackageSignError&) {
      sourcesPath_ = saveSources;
      throw EZarnBadCertificate(
          SFmt("Certificate %s doesn't allow to sign packages with package scripts (%s) file.",
               {signer.Description(), "setup.py, update_package.py"}));
    }
    sourcesPath_ = saveSources;
    std::string text = finishManifest();
    std::string signature = ossl::Base64Encode(signer.SignData(text));
    RewriteArchive(localPath_,
                   [&](const std::string& n) {
                     // The same names and masks shaped the manifest. A member left out there but
                     // kept here would later be reported as a file that is not in the manifest.
                     if (IsExcludedPath(n, masks, names)) return true;
                     for (const auto& m : kSigningMembers)
                       if (SameNoCase(n, m)) return true;
                     return false;
                   },
                   {{"ZARN/control", control},
                    {"ZARN/certificate.crt", pem},
                    {"ZARN/manifest.sha256", text},
                    {"ZARN/signature.sha256", signature}});
    // Hash and size are taken after the rewrite, which changed the bytes of the archive.
    SetMd5sum(HashFile(localPath_, hfMd5, step.get()));
    std::error_code ec;
    SetSize(static_cast<int64_t>(fs::file_size(localPath_, ec)));
    std::string base = fs::path(localPath_).filename().string();
    // Recognizes names that end in "_", 32 characters and ".zarn". Those last two parts take 37
    // characters, so the underscore is at size - 38: in a 39-character name with one letter before
    // it, that is index 1. Files named otherwise keep their name.
    bool cacheForm = base.size() > 37 && base.ends_with(".zarn") && base[base.size() - 38] == '_';
    if (cacheForm && PackageFileName(false) != GetFilename()) {
      SetFilename(PackageFileName(false));
      std::string renamed = JoinPath({fs::path(localPath_).parent_path().string(), GetFilename()});
      // localPath_ follows only a successful rename, so it keeps pointing at the file that exists.
      if (platform::CommitReplacement(localPath_, renamed)) localPath_ = renamed;
    }
    FileSetDateUtc(localPath_, GetSignatureDate());
    if (step) step->Finish();
    return signature;
  }
  if (auto p = PackageProgressNotification()) step = p->NewStep(FormatStr("Signing package %", sourcesPath_), "", 100);
  SaveControlToFile(sourcesPath_, true);
  std::string zarnDir = JoinPath({sourcesPath_, "ZARN"});
  WriteFile(JoinPath({zarnDir, "certificate.crt"}), pem);
  BuildManifest(manifest, &names, masks, forbidden, step.get());
  std::string text = finishManifest();
  std::string signature = ossl::Base64Encode(signer.SignData(text));
  WriteFile(JoinPath({zarnDir, "manifest.sha256"}), text);
  WriteFile(JoinPath({zarnDir, "signature.sha256"}), signature);
  if (step) step->Finish();
  return signature;
}

// Signs a folder again from the manifest it already has, without hashing all its files. Entries
// are updated or removed, none are added: control and certificate get the hashes of what was just
// written, the two package scripts only when updateScriptHashes is set, and other files keep their
// recorded hash.
std::string TZarnPackage::SignSourcesFromManifest(IZarnSigner& signer, const TStringArray& names,
                                                  const TStringArray& masks, bool updateScriptHashes) {
  if (sourcesPath_.empty())
    throw EZarnNotSourcesDirPackage(
        SFmt("Package entry %s is not an unzipped sources package directory.", {AsRequirement()}));
  if (!IsDir(sourcesPath_))
    throw EZarnNotAPackage(
        SFmt("%s is not a valid package directory for package %s.", {sourcesPath_, AsRequirement()}));
  UpdateIconSha256sum();
  SignControl(signer, false);
  std::string zarnDir = JoinPath({sourcesPath_, "ZARN"});
  std::string control = ControlAsText();
  WriteFile(JoinPath({zarnDir, "control"}), control);
  archiveContent_.clear();
  std::string pem = signer.CertificatesAsPem();
  WriteFile(JoinPath({zarnDir, "certificate.crt"}), pem);
  std::string raw;
  if (!ReadFile(JoinPath({zarnDir, "manifest.sha256"}), raw))
    throw EZarnNotSigned(SFmt("The package %s in %s does not contain the %s manifest file with files fingerprints",
                              {AsRequirement(), sourcesPath_, "manifest.sha256"}));
  std::string invalid = SFmt("Manifest file in %s is invalid.", {zarnDir});
  Json manifest = ReadJson(raw);
  if (!manifest.is_array()) throw EZarnBadSignature(invalid);
  // Runs backwards because erase shifts the later entries down. The test comes before the
  // decrement, so three entries give 2, 1, 0 and an empty manifest gives no round at all.
  for (size_t i = manifest.size(); i-- > 0;) {
    Json& e = manifest[i];
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string())
      throw EZarnBadSignature(invalid);
    std::string path = e[0].get<std::string>();
    if (!pkgint::ManifestPathIsSafe(path)) throw EZarnBadSignature(invalid);
    if (IsExcludedPath(path, masks, names)) {
      manifest.erase(i);
      continue;
    }
    if (path == "ZARN/control") {
      e[1] = Sha256Hex(control);
    } else if (path == "ZARN/certificate.crt") {
      e[1] = Sha256Hex(pem);
    } else if (updateScriptHashes) {
      std::string low = LowerCase(path);
      std::string file = JoinPath({sourcesPath_, low});
      if ((low == "setup.py" || low == "update_package.py") && IsFile(file)) {
        std::string h = HashFile(file, hfSha256);
        // The code signing right matters only when a script's hash has changed; an unchanged
        // script keeps its entry.
        if (h != e[1].get<std::string>()) {
          if (!signer.CanSignCode())
            throw EZarnPackageSignError(SFmt("The certificate is not code signing, %s is not allowed.", {path}));
          e[1] = h;
        }
      }
    }
  }
  SortManifest(manifest);
  std::string text = ManifestText(manifest, false);
  std::string signature = ossl::Base64Encode(signer.SignData(text));
  WriteFile(JoinPath({zarnDir, "manifest.sha256"}), text);
  WriteFile(JoinPath({zarnDir, "signature.sha256"}), signature);
  return signature;
}

// Removes the signature attributes and the signing files of the sources folder. Files that do not
// exist are passed over, and an archive at localPath_ is not rewritten.
void TZarnPackage::RemoveSignature() {
  DeleteAttributes(kControlSignatureAttributes);
  if (IsDir(sourcesPath_)) {
    std::error_code ec;
    for (const char* f : {"manifest.sha256", "signature.sha256", "certificate.crt"})
      fs::remove(JoinPath({sourcesPath_, "ZARN", f}), ec);
  }
  archiveContent_.clear();
}

void TZarnPackage::UpdateIconSha256sum() {
  // Cleared first, so a package without an icon does not keep an old hash. When the archive exists
  // it alone decides, even if the sources folder has an icon.
  SetIconSha256sum("");
  if (!localPath_.empty() && IsFile(localPath_)) {
    auto za = pkgint::OpenZipRead(localPath_);
    std::string icon;
    if (pkgint::ZipReadMember(za.get(), "ZARN/icon.png", icon)) SetIconSha256sum(Sha256Hex(icon));
  } else if (!sourcesPath_.empty() && IsFile(JoinPath({sourcesPath_, "ZARN", "icon.png"}))) {
    SetIconSha256sum(HashFile(JoinPath({sourcesPath_, "ZARN", "icon.png"}), hfSha256));
  }
}

// The archive goes before the sources folder. An empty result means that no certificate was found
// in the place looked at.
std::string TZarnPackage::GetCertificatePEM() {
  std::string out;
  if (IsFile(localPath_)) {
    pkgint::ZipFileReadMember(localPath_, "ZARN/certificate.crt", out);
    return out;
  }
  std::string f = sourcesPath_.empty() ? "" : JoinPath({sourcesPath_, "ZARN", "certificate.crt"});
  if (IsFile(f)) ReadFile(f, out);
  return out;
}

// Returns a path instead of the text. From an archive, the certificate is first extracted to a
// temporary folder, registered before anything is written so that a failed write leaves no
// unregistered folder. A missing certificate or a failure while extracting gives an empty string.
std::string TZarnPackage::GetCertificateFile() {
  if (IsFile(localPath_)) {
    try {
      std::string pem;
      if (!pkgint::ZipFileReadMember(localPath_, "ZARN/certificate.crt", pem)) return "";
      std::string dir = UniqueTempDir();
      RegisterTempDir(dir);
      fs::create_directories(JoinPath({dir, "ZARN"}));
      std::string f = JoinPath({dir, "ZARN", "certificate.crt"});
      WriteFile(f, pem);
      return f;
    } catch (const std::exception&) {
      return "";
    }
  }
  std::string f = sourcesPath_.empty() ? "" : JoinPath({sourcesPath_, "ZARN", "certificate.crt"});
  return IsFile(f) ? f : "";
}

bool TZarnPackage::HasFile(const std::string& relativeName) {
  if (IsDir(sourcesPath_)) {
    // Windows finds "Setup.py" for "setup.py": look the same way here.
    std::string dir = sourcesPath_;
    // Matches one path part per folder level, so "zarn\Control" first finds "ZARN" and then
    // "control" inside it. A part without a match, or a folder that cannot be listed, ends the
    // search with false.
    for (const auto& part : StrSplit(ReplaceChar(relativeName, '\\', '/'), "/")) {
      std::string found;
      std::error_code ec;
      for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        if (SameNoCase(it->path().filename().string(), part)) {
          found = it->path().string();
          break;
        }
      if (found.empty()) return false;
      dir = found;
    }
    return true;
  }
  // Without a sources folder the archive on disk is asked, and failing that the archive bytes in
  // memory. An archive that cannot be opened counts as not having the file.
  if (IsFile(localPath_) || !archiveContent_.empty()) {
    try {
      auto za = IsFile(localPath_) ? pkgint::OpenZipRead(localPath_) : pkgint::OpenZipRead("", &archiveContent_);
      return pkgint::ZipHasMember(za.get(), relativeName);
    } catch (const std::exception&) {
      return false;
    }
  }
  return false;
}

}  // namespace zarn
