#include "packages/uzarnpackage.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/format_str.h"
#include "core/safe_file_name.h"
#include "core/safe_unzip.h"
#include "core/zip_member_reader.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"
#include "crypto/openssl_util.h"
#include "packages/package_internal.h"
#include "packages/package_zip.h"

namespace zarn {

namespace fs = std::filesystem;
using pkgint::SFmt;

namespace pkgint {
bool ManifestPathIsSafe(const std::string& path) {
  return IsSafeFileName(path);
}
}  // namespace pkgint

namespace {

using pkgint::IsDir;
using pkgint::IsFile;

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}
std::string Hex(const unsigned char* d, unsigned n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    s += hex[d[i] >> 4];
    s += hex[d[i] & 15];
  }
  return s;
}

// Hashes of files this process just wrote, so a check right after an unzip does
// not read them again. Keyed by full path.
thread_local const std::map<std::string, std::string>* tlWrittenHashes = nullptr;

}  // namespace

std::string TZarnPackage::CheckControlSignature(IZarnSignatureChecker* checker, bool ignoreValidityDates) {
  if (GetSignature().empty())
    throw EZarnNotSigned(FormatStr("Package control % on repo % is not signed", AsRequirement(), repoName_));
  if (!checker) throw EZarnMissingCertificate("No trusted verifier to check control signature");
  std::string reason;
  if (!checker->VerifyJson(attributes_, reason, 0, nullptr, ignoreValidityDates))
    throw SSLVerifyException(
        FormatStr("SSL signature verification failed for control % : %", AsRequirement(), reason));
  return GetSignerFingerprint();
}

TStringArray TZarnPackage::CheckCorruptedFiles(bool ignoreMissingFiles, bool deleteExtraFiles,
                                               bool createMissingDirs) {
  if (sourcesPath_.empty())
    throw EZarnNotSourcesDirPackage(
        SFmt("Package %s (path %s) is not unzipped, checking corrupted files is not supported.",
             {AsRequirement(), localPath_}));
  if (!IsDir(sourcesPath_))
    throw EZarnNotSourcesDirPackage(SFmt("%s is not a valid package directory.", {AsRequirement()}));
  std::string zarnDir = JoinPath({sourcesPath_, "ZARN"});
  std::string raw;
  if (!ReadFile(JoinPath({zarnDir, "manifest.sha256"}), raw))
    throw EZarnBadSignature(SFmt("No manifest file in %s directory.", {zarnDir}));
  std::string invalid = SFmt("Manifest file in %s is invalid.", {zarnDir});
  Json manifest = Json::parse(raw, nullptr, false);
  if (!manifest.is_array()) throw EZarnBadSignature(invalid);
  // Every entry is checked before any file is looked at, created or deleted.
  for (const auto& e : manifest)
    if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string() ||
        !pkgint::ManifestPathIsSafe(e[0].get<std::string>()))
      throw EZarnBadSignature(invalid);
  TStringArray errors;
  std::set<std::string> manifestFiles;
  TStringArray dirs;
  for (const auto& e : manifest) {
    std::string full = JoinPath({sourcesPath_, ReplaceChar(e[0].get<std::string>(), '\\', '/')});
    std::string hash = e[1].get<std::string>();
    if (hash.empty()) {
      dirs.push_back(full);
      continue;
    }
    manifestFiles.insert(full);
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(full, ec))) {
      std::string actual;
      if (tlWrittenHashes) {
        auto it = tlWrittenHashes->find(full);
        if (it != tlWrittenHashes->end()) actual = it->second;
      }
      if (actual.empty()) actual = HashFile(full, hfSha256);
      if (actual != hash) errors.push_back(full);
    } else if (!ignoreMissingFiles) {
      errors.push_back(full);
    }
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(d, ec)) && createMissingDirs) {
      if (!fs::create_directories(d, ec) && ec) throw EZarnException("Unable to create directory " + d);
    } else if (!fs::is_directory(fs::symlink_status(d, ec))) {
      errors.push_back(d);
    }
  }
  std::string sig = JoinPath({zarnDir, "signature.sha256"}), man = JoinPath({zarnDir, "manifest.sha256"});
  std::error_code ec;
  TStringArray extras;
  for (auto it = fs::recursive_directory_iterator(sourcesPath_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
    std::string full = it->path().string();
    if (full == sig || full == man || manifestFiles.count(full)) continue;
    extras.push_back(full);
  }
  for (const auto& x : extras) {
    if (deleteExtraFiles) {
      fs::remove(x, ec);
    } else {
      errors.push_back(x);
    }
  }
  return errors;
}

std::string TZarnPackage::CheckPackageSignature(IZarnSignatureChecker* checker, bool ignoreMissingFiles,
                                                bool ignoreValidityDates) {
  if (sourcesPath_.empty())
    throw EZarnNotSourcesDirPackage(
        SFmt("Package entry %s is not an unzipped sources package directory.", {AsRequirement()}));
  if (!IsDir(sourcesPath_))
    throw EZarnNotSourcesDirPackage(SFmt("%s is not a valid package directory.", {sourcesPath_}));
  std::string zarnDir = JoinPath({sourcesPath_, "ZARN"});
  std::string manifestText;
  if (!ReadFile(JoinPath({zarnDir, "manifest.sha256"}), manifestText))
    throw EZarnNotSigned(SFmt("The package %s in %s does not contain the %s file with content fingerprints.",
                              {AsRequirement(), sourcesPath_, "manifest.sha256"}));
  if (!Json::parse(manifestText, nullptr, false).is_array())
    throw EZarnBadSignature(SFmt("Manifest file in %s is invalid.", {zarnDir}));
  std::string sigText, signature;
  if (!ReadFile(JoinPath({zarnDir, "signature.sha256"}), sigText))
    throw EZarnNotSigned(
        SFmt("The package %s in %s does not contain a signature.", {AsRequirement(), sourcesPath_}));
  if (!ossl::Base64Decode(sigText, signature) || signature.empty())
    throw EZarnBadSignature(
        SFmt("The package %s in %s has an invalid base64 signature", {AsRequirement(), sourcesPath_}));
  std::string fingerprint;
  try {
    if (!checker) throw EZarnMissingCertificate("No trusted verifier to check package signature");
    TX509CertificatesChain certs = LoadCertificatesFromPEMData(GetCertificatePEM());
    if (certs.empty())
      throw EZarnBadCertificate(
          "No certificate found in the package. Is the package signed with Zarn version prior to 1.5 ?");
    std::string reason;
    if (!checker->IsTrustedAuthority(manifestText, certs[0], signature, GetSignatureDate(), reason,
                                     ignoreValidityDates))
      throw EZarnBadSignature(FormatStr("Signature can not be checked with any of certificates:\r\n%", reason));
    if (HasAnyScript() && !certs[0]->IsCodeSigning())
      throw EZarnBadCertificate("Package has package script but certificate is not a code signing");
    fingerprint = certs[0]->GetFingerprint(hkSha256);
  } catch (const std::exception& e) {
    throw EZarnBadSignature(SFmt("CheckPackageSignature failed for %s. Signer %s\r\n%s",
                                 {AsRequirement(), GetSigner(), e.what()}));
  }
  TStringArray errors = CheckCorruptedFiles(ignoreMissingFiles, false, true);
  if (!errors.empty())
    throw EZarnCorruptedFiles(SFmt("Error in package %s in %s, files corrupted, SHA not matching for %s.",
                                   {AsRequirement(), sourcesPath_, StrJoin(",", errors)}));
  return fingerprint;
}

std::string TZarnPackage::UnzipPackage(const std::string& targetDir, IZarnSignatureChecker* checker,
                                       bool ignoreMissingFiles) {
  if (localPath_.empty())
    throw EZarnNotAPackage(SFmt("UnzipPackage: Package %s is not downloaded", {AsRequirement()}));
  if (!IsFile(localPath_))
    throw EZarnNotAPackage(
        SFmt("UnzipPackage: Package %s zipped file %s does not exists", {AsRequirement(), localPath_}));
  std::string target;
  if (targetDir.empty()) {
    target = UniqueTempDir("-zarn");
    RegisterTempDir(target);
  } else {
    std::error_code ec;
    target = fs::absolute(targetDir, ec).lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
  }
  std::error_code ec;
  // A folder that was there before (a working copy) is never removed.
  bool created = !fs::exists(fs::symlink_status(target, ec));
  std::vector<std::string> names;
  std::vector<std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>> ctxs;
  std::map<std::string, std::string> written;
  {
    // The central directory alone (opening with libzip again costs a date
    // conversion per member); SafeUnzip's own list is compared afterwards.
    std::vector<TZipEntryLocation> entries;
    if (TZipMemberReader(localPath_).ReadDirectory(entries)) {
      for (auto& e : entries) names.push_back(e.name);
    } else {
      auto za = pkgint::OpenZipRead(localPath_, nullptr, true);
      names = pkgint::ZipMemberNames(za.get());
    }
    for (size_t i = 0; i < names.size(); ++i) {
      ctxs.emplace_back(EVP_MD_CTX_new(), EVP_MD_CTX_free);
      EVP_DigestInit_ex(ctxs.back().get(), EVP_sha256(), nullptr);
    }
  }
  std::vector<std::string> hashes(names.size());
  TSafeUnzipOptions opts;
  opts.onData = [&](size_t i, const char* d, size_t n) {
    if (i < ctxs.size()) EVP_DigestUpdate(ctxs[i].get(), d, n);
  };
  opts.onDone = [&](size_t i) {
    if (i >= ctxs.size()) return;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctxs[i].get(), md, &len);
    hashes[i] = Hex(md, len);
  };
  try {
    // Hashes are only trusted for the names libzip wrote them under.
    if (SafeUnzip(localPath_, target, opts) != names) std::fill(hashes.begin(), hashes.end(), std::string());
  } catch (const EUnsafeZipMember& e) {
    throw EZarnCorruptedFiles(SFmt("Unzip Package %s: Unsafe filename %s in zip file %s.",
                                   {AsRequirement(), e.Member(), localPath_}));
  } catch (const EZipExtractError& e) {
    throw EZarnCorruptedFiles(
        SFmt("Unzip Package %s: Failed to Unzip all files from zip %s to dir %s. Error on file ",
             {AsRequirement(), localPath_, target}) +
        e.Member());
  }
  try {
    sourcesPath_ = target;
    for (const char* old : {"signature", "manifest.sha1"}) fs::remove(JoinPath({target, "ZARN", old}), ec);
    if (checker) {
      for (size_t i = 0; i < names.size(); ++i)
        if (!hashes[i].empty()) written[JoinPath({target, ReplaceChar(names[i], '\\', '/')})] = hashes[i];
      tlWrittenHashes = &written;
      try {
        CheckPackageSignature(checker, ignoreMissingFiles, false);
      } catch (...) {
        tlWrittenHashes = nullptr;
        throw;
      }
      tlWrittenHashes = nullptr;
    }
  } catch (...) {
    if (created) fs::remove_all(target, ec);
    throw;
  }
  return sourcesPath_;
}

std::string TZarnPackage::GetStrippedPackage() {
  if (localPath_.empty())
    throw EZarnNotAPackage(SFmt("GetStrippedPackage: Package %s is not downloaded", {AsRequirement()}));
  if (!IsFile(localPath_))
    throw EZarnNotAPackage(
        SFmt("GetStrippedPackage: Package %s zipped file %s does not exists", {AsRequirement(), localPath_}));
  auto src = pkgint::OpenZipRead(localPath_);
  std::string tmp = UniqueTempFileName(".zarn");
  int err = 0;
  zip_t* dst = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!dst) throw EZarnException("Unable to create zip " + tmp);
  for (const auto& m : kStrippedMembers) {
    zip_int64_t idx = zip_name_locate(src.get(), m.c_str(), ZIP_FL_NOCASE);
    if (idx < 0) continue;
    zip_source_t* s =
        zip_source_zip(dst, src.get(), static_cast<zip_uint64_t>(idx), ZIP_FL_COMPRESSED, 0, 0);
    const char* name = zip_get_name(src.get(), static_cast<zip_uint64_t>(idx), ZIP_FL_ENC_RAW);
    if (!s || zip_file_add(dst, name, s, ZIP_FL_ENC_RAW) < 0) {
      if (s) zip_source_free(s);
      zip_discard(dst);
      fs::remove(tmp);
      throw EZarnException("Unable to copy " + m + " into stripped package");
    }
  }
  pkgint::ZipCommit(dst, tmp);
  std::string bytes;
  ReadFile(tmp, bytes);
  std::error_code ec;
  fs::remove(tmp, ec);
  return bytes;
}

void TZarnPackage::MergeStrippedPackage(const std::string& bytes) {
  if (sourcesPath_.empty())
    throw EZarnNotSourcesDirPackage(
        SFmt("Package entry %s is not an unzipped sources package directory.", {AsRequirement()}));
  if (!IsDir(sourcesPath_))
    throw EZarnNotAPackage(
        SFmt("%s is not a valid package directory for package %s.", {sourcesPath_, AsRequirement()}));
  auto za = pkgint::OpenZipRead("", &bytes, true);
  for (const auto& m : kStrippedMembers) {
    std::string content;
    if (!pkgint::ZipReadMember(za.get(), m, content)) continue;
    std::string target = JoinPath({sourcesPath_, m});
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    std::string tmp = target + ".part";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << content;
      f.close();
      if (!f) throw EOSError("Unable to write " + target);
    }
    // Replace the entry rather than write through it.
    fs::rename(tmp, target, ec);
    if (ec) throw EOSError("Unable to write " + target);
  }
  TStringArray errors = CheckCorruptedFiles(false, true, true);
  if (!errors.empty())
    throw EZarnCorruptedFiles(
        SFmt("Errors in files when merging back stripped package: %s", {StrJoin(",", errors)}));
  LoadControl("", false, false);
  SetMd5sum("");
  localPath_.clear();
  archiveContent_.clear();
}

void TZarnPackage::MergeStrippedPackageFile(const std::string& fileName) {
  std::string bytes;
  if (!ReadFile(fileName, bytes)) throw EOSError("Unable to read " + fileName);
  MergeStrippedPackage(bytes);
}

void TZarnPackage::DeleteSourcesDir() {
  if (!IsDir(sourcesPath_)) return;
  std::error_code ec;
  fs::remove_all(sourcesPath_, ec);
  if (!ec) sourcesPath_.clear();
}

}  // namespace zarn
