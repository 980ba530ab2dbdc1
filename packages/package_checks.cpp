/*
 * Verifies packages against their signature and manifest, unpacks them, and exchanges the small
 * set of signing members known as a stripped package. UnzipOrCheck drives the main path: SafeUnzip
 * extracts or just reads the archive and hands the member list to a callback, which runs
 * CheckPackageSignature before the result is accepted. That method verifies the signature over the
 * manifest bytes first and compares files with the manifest only afterwards. Hashes computed
 * during extraction reach the check through the thread-local tlWritten, so the files need not be
 * read twice. The same check also works on a plain folder, where it reads and hashes the files
 * itself.
 */
#include "packages/uzarnpackage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/format_str.h"
#include "core/jynstrings.h"
#include "core/json_reader.h"
#include "core/safe_file_name.h"
#include "core/safe_unzip.h"
#include "core/zip_member_reader.h"
#include "core/temp_files.h"
#include "core/zarnutils.h"
#include "platform/atomic_replace.h"
#include "crypto/openssl_util.h"
#include "packages/package_internal.h"
#include "packages/package_zip.h"

namespace zarn {

namespace fs = std::filesystem;
using pkgint::SFmt;

namespace pkgint {
// Asked before a manifest path is joined to the sources folder, both when files are checked and
// when a folder is signed from its existing manifest.
bool ManifestPathIsSafe(const std::string& path) {
  return IsSafeFileName(path);
}
}  // namespace pkgint

namespace {

using pkgint::IsDir;
using pkgint::IsFile;

// With member, a file past that member's limit raises before it is read.
bool ReadFile(const std::string& path, std::string& out, const std::string& member = "") {
  // Opened at its end so that tellg gives the size, which lets the limit be tested before any
  // memory is reserved.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  if (!f) return false;
  auto size = f.tellg();
  if (!member.empty() && size > 0) pkgint::CheckMemberSize(path, member, static_cast<uint64_t>(size));
  out.clear();
  if (size > 0) {
    out.resize(static_cast<size_t>(size));
    f.seekg(0);
    f.read(out.data(), size);
    // Cut to what was really read, in case the file became shorter after its size was taken.
    out.resize(static_cast<size_t>(f.gcount()));
  }
  return !f.bad();
}

// Keys of paths as written: "\\" read as "/", no repeated or trailing "/".
std::string PathKey(const std::string& path) {
  // Lets names from the archive and from the manifest be compared as strings: "a\b//c/" becomes
  // "a/b/c". Letter case is kept, and a lone "/" stays as it is.
  std::string k;
  k.reserve(path.size());
  for (char c : path) {
    // Converted before the test for repeats, so that a mixed pair such as "\/" also shrinks to a
    // single "/".
    if (c == '\\') c = '/';
    if (c == '/' && !k.empty() && k.back() == '/') continue;
    k += c;
  }
  while (k.size() > 1 && k.back() == '/') k.pop_back();
  return k;
}

// A manifest read without building a document: `array` when the text is a JSON
// array, `entries` when every item of it is two strings.
struct Manifest {
  // The defaults are chosen for the reader: array turns true at an outermost "[", while entries
  // stays true until a wrong item is met. Both must hold before items may be used.
  bool array = false;
  bool entries = true;
  std::vector<std::pair<std::string, std::string>> items;
  std::string problem;  // the first thing wrong, in words
};

// Receives the JSON piece by piece and fills the Manifest. depth_ counts open brackets: 0 outside,
// 1 in the outer array, 2 inside an entry. For [["a","h"]] the second "[" adds an item, the two
// strings fill it, and its "]" checks that there were exactly two. A wrong shape is noted and
// parsing goes on; only a syntax error stops it.
class ManifestReader : public nlohmann::json_sax<Json> {
 public:
  explicit ManifestReader(Manifest& m) : m_(m) {}
  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Scalar(); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool string(string_t& v) override {
    // At depth 2 with inEntry_ false the string sits in an object, as in [{"a":"b"}], and not in a
    // pair.
    if (depth_ != 2 || !inEntry_) return Scalar();
    if (++field_ == 1) m_.items.back().first = std::move(v);
    else if (field_ == 2) m_.items.back().second = std::move(v);
    else m_.entries = false, NoteEntry();
    return true;
  }
  bool start_object(std::size_t) override {
    // An object is wrong as the whole text, as an item and as a field. Deeper down there is
    // nothing to add, because whatever encloses it has already been noted.
    if (depth_ <= 2) m_.entries = false, NoteEntry();
    ++depth_;
    return true;
  }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) m_.array = true;
    if (depth_ == 1) {
      m_.items.emplace_back();
      field_ = 0;
      inEntry_ = true;
    }
    // An array where the path or the hash belongs. It raises the depth to 3, so its own end is not
    // mistaken for the end of the entry.
    if (depth_ == 2) m_.entries = false, NoteEntry();
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) {
      // Finds entries that are too short, such as [] or ["a"], and those whose third field was
      // already noted.
      if (field_ != 2) m_.entries = false, NoteEntry();
      inEntry_ = false;
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    // Items read before the error may be incomplete, so the whole text stops counting as an array.
    // This message replaces an earlier note about an entry.
    m_.array = false;
    m_.problem = "It is not JSON (at byte " + std::to_string(position) + ").";
    return false;
  }

 private:
  bool Scalar() {
    // At depth 0 nothing needs noting, since array is still false for a text that is a single
    // value.
    if (depth_ == 1 || depth_ == 2) m_.entries = false, NoteEntry();
    return true;
  }
  // Keeps the first problem only. The number counts from 1: in [["a","h"],["b"]] two items have
  // been started when the short one closes, so the message says entry 2. The lower bound covers
  // [5], where no item was started.
  void NoteEntry() {
    if (m_.problem.empty())
      m_.problem = "In it, entry " + std::to_string(std::max<size_t>(m_.items.size(), 1)) +
                   " is not a [path, hash] pair.";
  }
  Manifest& m_;
  int depth_ = 0;
  int field_ = 0;
  bool inEntry_ = false;
};

Manifest ParseManifest(const std::string& text) {
  Manifest m;
  ManifestReader reader(m);
  // The size limit is enforced by this reader, so a text it refuses ends up like one that is not
  // an array.
  if (!ReadGuardedJsonSax<Json>(text, &reader, pkgint::kMaxManifestBytes)) m.array = false;
  return m;
}

// Files this process just wrote with their hashes, so a check right after an
// unzip does not read them again. With `complete`, the folder held nothing
// else (this call made it): a file not listed here is not there.
struct WrittenFile {
  std::string sha256;
  bool listed = false;  // in the manifest
};
struct WrittenFiles {
  // Files only: UnzipOrCheck adds no member that came without a hash. Names are looked up through
  // PathKey, so the spelling of separators does not matter.
  std::unordered_map<std::string, WrittenFile> files;  // PathKey of the member name
  bool complete = false;
  // The archive's manifest (parsed) and certificate, read beside the extraction.
  bool manifestRead = false, certificateRead = false;
  // The text is kept beside its parsed form so that CheckPackageSignature can tell whether the
  // parse belongs to the bytes it is about to verify.
  std::string manifestText, certificate;
  Manifest manifest;
  // Where the files go once checked: the folder that messages name.
  std::string shownRoot;
  // Nothing was written: the members are known only from the archive. The
  // signature pair read from it then (present, declared size, bytes).
  bool inArchive = false;
  struct Kept {
    bool present = false;
    // Filled in even when the member was too large for its bytes to be kept, so that the check can
    // refuse it from the size.
    uint64_t size = 0;
    std::string bytes;
  } keptManifest, keptSignature;
  bool hasScript = false;  // a member at or below "setup.py" or "update_package.py", any case
};
// Set by UnzipOrCheck just for the duration of its CheckPackageSignature call, and null otherwise.
// It points at a local variable there, so it has to be reset on every way out. Being thread-local,
// it does not affect checks on other threads.
thread_local WrittenFiles* tlWritten = nullptr;

// The folder messages name: the destination while a scratch folder is checked.
std::string ShownRoot(const std::string& sourcesPath) {
  return tlWritten && !tlWritten->shownRoot.empty() ? tlWritten->shownRoot : sourcesPath;
}

// What is wrong with each file of a check, for the message.
struct FileProblems {
  TStringArray changed, missing, extra;
};

// The manifest's entries are checked before any file is looked at, created or deleted.
TStringArray CheckFilesAgainstManifest(const std::string& sourcesPath, const Manifest& manifest,
                                       const std::string& invalid, bool ignoreMissingFiles,
                                       bool deleteExtraFiles, bool createMissingDirs,
                                       FileProblems* problems = nullptr) {
  // Gives the code below one place to sort the errors into, whether or not the caller wants the
  // kinds.
  FileProblems unused;
  FileProblems& kinds = problems ? *problems : unused;
  if (!manifest.array || !manifest.entries)
    throw EZarnBadSignature(invalid + " " +
                            (!manifest.array && manifest.problem.rfind("It is not JSON", 0) != 0
                                 ? std::string("It is not a JSON array.")
                                 : manifest.problem));
  for (size_t i = 0; i < manifest.items.size(); ++i)
    if (!pkgint::ManifestPathIsSafe(manifest.items[i].first))
      throw EZarnBadSignature(invalid + " In it, entry " + std::to_string(i + 1) + " names the unsafe path " +
                              manifest.items[i].first + ".");
  WrittenFiles* written = tlWritten;
  bool complete = written && written->complete;
  if (written)
    for (auto& f : written->files) f.second.listed = false;
  auto fullPath = [&](const std::string& rel) { return JoinPath({sourcesPath, ReplaceChar(rel, '\\', '/')}); };
  auto shownPath = [&](const std::string& rel) {
    return JoinPath({ShownRoot(sourcesPath), ReplaceChar(rel, '\\', '/')});
  };
  TStringArray errors;
  std::set<std::string> manifestFiles;
  TStringArray dirs, dirKeys;
  for (const auto& [path, hash] : manifest.items) {
    // An empty hash marks a folder. Folders are collected here and handled after the files.
    if (hash.empty()) {
      dirs.push_back(fullPath(path));
      dirKeys.push_back(PathKey(path));
      continue;
    }
    WrittenFile* w = nullptr;
    if (written) {
      auto it = written->files.find(PathKey(path));
      if (it != written->files.end()) w = &it->second;
    }
    if (complete) {
      if (w) w->listed = true;
      // Works from the recorded hashes without touching the disk. A known file with a different
      // hash is changed, even when missing files are ignored; an unknown one is missing, unless
      // the caller ignores those.
      if (w ? w->sha256 != hash : !ignoreMissingFiles) {
        errors.push_back(shownPath(path));
        (w ? kinds.changed : kinds.missing).push_back(errors.back());
      }
      continue;
    }
    std::string full = fullPath(path);
    manifestFiles.insert(full);
    std::error_code ec;
    // symlink_status does not follow links, so a link standing where the manifest lists a file is
    // treated as a missing file and never hashed.
    if (fs::is_regular_file(fs::symlink_status(full, ec))) {
      std::string actual = w ? w->sha256 : HashFile(full, hfSha256);
      if (actual != hash) {
        errors.push_back(full);
        kinds.changed.push_back(full);
      }
    } else if (!ignoreMissingFiles) {
      errors.push_back(full);
      kinds.missing.push_back(full);
    }
  }
  if (written && written->inArchive) {
    // As on disk after the unzip, where only files and folders exist and missing
    // folders are made (the only use of this form: CheckPackageSignature's).
    auto isFile = [&](const std::string& key) { return written->files.count(key) > 0; };
    for (size_t i = 0; i < dirKeys.size(); ++i) {
      const std::string& key = dirKeys[i];
      // A file with the name of a listed folder would stand in the folder's way after unpacking,
      // so the folder is reported as missing.
      if (isFile(key)) {
        errors.push_back(JoinPath({ShownRoot(sourcesPath), key}));
        kinds.missing.push_back(errors.back());
        continue;
      }
      // Tests each parent in turn: for "a/b/c" these are "a" and "a/b". A file at one of them
      // would make creating the folder impossible, which raises the same error as the attempt on
      // disk further below.
      for (size_t cut = key.find('/'); cut != std::string::npos; cut = key.find('/', cut + 1))
        if (isFile(key.substr(0, cut)))
          throw EZarnException("Unable to create directory " + JoinPath({ShownRoot(sourcesPath), key}));
    }
    // Nothing was unpacked, so the loop below must neither look for these folders nor create them.
    dirs.clear();
  }
  for (const auto& d : dirs) {
    std::error_code ec;
    // A link counts as existing here but not as a folder, so it is reported rather than replaced
    // or followed.
    if (!fs::exists(fs::symlink_status(d, ec)) && createMissingDirs) {
      // create_directories also answers false when the folder already exists; only an error code
      // tells a real failure.
      if (!fs::create_directories(d, ec) && ec) throw EZarnException("Unable to create directory " + d);
    } else if (!fs::is_directory(fs::symlink_status(d, ec))) {
      errors.push_back(d);
      kinds.missing.push_back(d);
    }
  }
  std::string zarnDir = JoinPath({sourcesPath, "ZARN"});
  // These two files cannot be listed in the manifest, so they are excepted from the search for
  // extra files.
  std::string sig = JoinPath({zarnDir, "signature.sha256"}), man = JoinPath({zarnDir, "manifest.sha256"});
  std::error_code ec;
  TStringArray extras;
  if (complete) {
    for (const auto& [key, f] : written->files)
      if (!f.listed && key != "ZARN/signature.sha256" && key != "ZARN/manifest.sha256")
        extras.push_back(shownPath(key));
    // The map has no fixed order; sorting keeps the error text the same from run to run.
    std::sort(extras.begin(), extras.end());
  } else {
    for (auto it = fs::recursive_directory_iterator(sourcesPath, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Real folders are passed over, so an unlisted empty folder is no error. A link to a folder
      // is not entered but is itself treated as a file.
      if (it->is_directory(ec) && !it->is_symlink(ec)) continue;
      std::string full = it->path().string();
      if (full == sig || full == man || manifestFiles.count(full)) continue;
      extras.push_back(full);
    }
  }
  for (const auto& x : extras) {
    // A deleted extra file is not reported: the returned list names only what is still wrong.
    if (deleteExtraFiles) {
      fs::remove(x, ec);
    } else {
      errors.push_back(x);
      kinds.extra.push_back(x);
    }
  }
  return errors;
}

}  // namespace

// Verifies the control attributes alone, not the package's files. An unsigned control, a missing
// checker and a failed verification raise three different errors, tested in that order.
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

// Compares the sources folder with its manifest and returns the paths that differ; an empty list
// means that everything matched. The manifest's signature is not looked at, which is the task of
// CheckPackageSignature. With the last two flags set the folder itself is changed: extra files are
// deleted and listed folders created.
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
  if (!ReadFile(JoinPath({zarnDir, "manifest.sha256"}), raw, "ZARN/manifest.sha256"))
    throw EZarnBadSignature(SFmt("No manifest file in %s directory.", {zarnDir}));
  return CheckFilesAgainstManifest(sourcesPath_, ParseManifest(raw),
                                   SFmt("Manifest file in %s is invalid.", {zarnDir}), ignoreMissingFiles,
                                   deleteExtraFiles, createMissingDirs);
}

// Returns the SHA-256 fingerprint of the signing certificate, or raises. The order matters:
// manifest entries decide which folders are created and which files are accepted, so they are used
// only after the signature over the manifest text has been verified. The input comes from the
// sources folder or, when tlWritten says so, from data read out of the archive.
std::string TZarnPackage::CheckPackageSignature(IZarnSignatureChecker* checker, bool ignoreMissingFiles,
                                                bool ignoreValidityDates) {
  const WrittenFiles* pre = tlWritten;
  const bool inArchive = pre && pre->inArchive;
  if (!inArchive && sourcesPath_.empty())
    throw EZarnNotSourcesDirPackage(
        SFmt("Package entry %s is not an unzipped sources package directory.", {AsRequirement()}));
  if (!inArchive && !IsDir(sourcesPath_))
    throw EZarnNotSourcesDirPackage(SFmt("%s is not a valid package directory.", {sourcesPath_}));
  std::string zarnDir = JoinPath({sourcesPath_, "ZARN"});
  const std::string shown = ShownRoot(sourcesPath_);
  const std::string shownZarnDir = JoinPath({shown, "ZARN"});
  auto readMember = [&](const char* name, const WrittenFiles::Kept* kept, std::string& out) {
    const std::string member = std::string("ZARN/") + name;
    if (!inArchive) return ReadFile(JoinPath({zarnDir, name}), out, member);
    if (!kept->present) return false;
    // Raises for an oversized member, whose bytes were never kept, so the empty kept->bytes is not
    // taken for its content.
    pkgint::CheckMemberSize(JoinPath({shownZarnDir, name}), member, kept->size);
    out = kept->bytes;
    return true;
  };
  std::string manifestText;
  if (!readMember("manifest.sha256", inArchive ? &pre->keptManifest : nullptr, manifestText))
    throw EZarnNotSigned(SFmt("The package %s in %s does not contain the %s file with content fingerprints.",
                              {AsRequirement(), shown, "manifest.sha256"}));
  // The manifest parsed beside the extraction serves when it is these very bytes.
  Manifest parsed;
  // The early parse is used only when its text equals the manifest read just now. Otherwise
  // entries from one text could be combined with a signature over another.
  bool same = pre && pre->manifestRead && pre->manifestText == manifestText;
  if (!same) parsed = ParseManifest(manifestText);
  const Manifest& manifest = same ? pre->manifest : parsed;
  if (!manifest.array) throw EZarnBadSignature(SFmt("Manifest file in %s is invalid.", {shownZarnDir}));
  std::string sigText, signature;
  if (!readMember("signature.sha256", inArchive ? &pre->keptSignature : nullptr, sigText))
    throw EZarnNotSigned(
        SFmt("The package %s in %s does not contain a signature.", {AsRequirement(), shown}));
  if (!ossl::Base64Decode(sigText, signature) || signature.empty())
    throw EZarnBadSignature(
        SFmt("The package %s in %s has an invalid base64 signature", {AsRequirement(), shown}));
  std::string fingerprint;
  try {
    if (!checker) throw EZarnMissingCertificate("No trusted verifier to check package signature");
    TX509CertificatesChain certs =
        LoadCertificatesFromPEMData(pre && pre->certificateRead ? pre->certificate : GetCertificatePEM());
    if (certs.empty())
      throw EZarnBadCertificate(
          "No certificate found in the package. Is the package signed with Zarn version prior to 1.5 ?");
    std::string reason;
    // The first certificate of the chain is the one tested against the signature, and also the one
    // whose code signing right and fingerprint are used below.
    if (!checker->IsTrustedAuthority(manifestText, certs[0], signature, GetSignatureDate(), reason,
                                     ignoreValidityDates))
      throw EZarnBadSignature(FormatStr("Signature can not be checked with any of certificates:\r\n%", reason));
    // A package script needs a certificate with the code signing right. In archive mode there is
    // no folder to search, so UnzipOrCheck has already looked through the member names.
    if ((inArchive ? pre->hasScript : HasAnyScript()) && !certs[0]->IsCodeSigning())
      throw EZarnBadCertificate("Package has package script but certificate is not a code signing");
    fingerprint = certs[0]->GetFingerprint(hkSha256);
  } catch (const std::exception& e) {
    // The more specific errors raised in this block, such as a missing verifier or an unsuitable
    // certificate, reach the caller as EZarnBadSignature with their text inside.
    throw EZarnBadSignature(SFmt("CheckPackageSignature failed for %s. Signer %s\r\n%s",
                                 {AsRequirement(), GetSigner(), e.what()}));
  }
  FileProblems problems;
  // Extra files are reported and not deleted, while folders that the manifest lists are created
  // when missing.
  TStringArray errors = CheckFilesAgainstManifest(sourcesPath_, manifest,
                                                 SFmt("Manifest file in %s is invalid.", {shownZarnDir}),
                                                 ignoreMissingFiles, false, true, &problems);
  if (!errors.empty()) {
    // The documented text lists every file; what is wrong with each follows it.
    std::string detail;
    auto add = [&](const char* what, const TStringArray& files) {
      // A kind without files adds nothing, so the message ends with only the groups that apply.
      if (!files.empty()) detail += SFmt(" %s: %s.", {what, StrJoin(",", files)});
    };
    add("Changed", problems.changed);
    add("Missing", problems.missing);
    add("Not in the manifest", problems.extra);
    throw EZarnCorruptedFiles(SFmt("Error in package %s in %s, files corrupted, SHA not matching for %s.",
                                   {AsRequirement(), shown, StrJoin(",", errors)}) +
                              detail);
  }
  return fingerprint;
}

// Unpacks the archive and sets sourcesPath_ to the resulting folder, which it also returns. With a
// null checker no signature or hash is verified.
std::string TZarnPackage::UnzipPackage(const std::string& targetDir, IZarnSignatureChecker* checker,
                                       bool ignoreMissingFiles) {
  return UnzipOrCheck(targetDir, checker, ignoreMissingFiles, false, nullptr);
}

// Runs the check that unpacking would do, but entirely from the archive: no folder is made and
// sourcesPath_ keeps its value. Unlike UnzipPackage it insists on a checker.
std::string TZarnPackage::CheckPackageArchive(IZarnSignatureChecker* checker, bool ignoreMissingFiles) {
  std::string fingerprint;
  UnzipOrCheck("", checker, ignoreMissingFiles, true, &fingerprint);
  return fingerprint;
}

// Shared body of UnzipPackage and CheckPackageArchive. The check runs inside SafeUnzip through
// opts.check, so an exception there stops the operation before sourcesPath_ is set. In
// archive-only mode target stays empty and the result is an empty string; what counts then is the
// fingerprint.
std::string TZarnPackage::UnzipOrCheck(const std::string& targetDir, IZarnSignatureChecker* checker,
                                       bool ignoreMissingFiles, bool writeNothing, std::string* fingerprint) {
  if (localPath_.empty())
    throw EZarnNotAPackage(SFmt("UnzipPackage: Package %s is not downloaded", {AsRequirement()}));
  if (!IsFile(localPath_))
    throw EZarnNotAPackage(
        SFmt("UnzipPackage: Package %s zipped file %s does not exists", {AsRequirement(), localPath_}));
  std::string target;
  if (writeNothing) {
    if (!checker) throw EZarnMissingCertificate("No trusted verifier to check package signature");
  } else if (targetDir.empty()) {
    // Not made here: SafeUnzip makes it, so a failure removes it again.
    target = UniqueTempDir("-zarn", "", true, false);
  } else {
    std::error_code ec;
    // Made absolute and normalized, so "/x/y/../z/" becomes "/x/z/" and then loses its last slash.
    // A lone "/" is kept.
    target = fs::absolute(targetDir, ec).lexically_normal().string();
    while (target.size() > 1 && target.back() == '/') target.pop_back();
  }
  std::error_code ec;
  // A folder that was there before (a working copy) is never removed.
  bool created = false;
  std::vector<std::string> names, hashes;
  TSafeUnzipOptions opts;
  // Member hashes are requested only when a check will use them.
  opts.sha256 = checker ? &hashes : nullptr;
  opts.createdFolder = &created;
  opts.writeNothing = writeNothing;
  // The signature pair, as the check reads it from the unzipped folder; one past
  // its limit is refused there from its size.
  std::vector<std::string> kept;
  std::map<std::string, uint64_t> signingSizes;
  opts.kept = &kept;
  opts.keep = [&](const std::string& name, uint64_t size) {
    std::string key = PathKey(name);
    if (key != "ZARN/manifest.sha256" && key != "ZARN/signature.sha256") return false;
    // The size is noted before the limit is applied, so the check also learns of a member whose
    // bytes are not kept.
    signingSizes[key] = size;
    return size <= pkgint::MemberSizeLimit(key);
  };
  WrittenFiles written;
  std::thread preRead;
  if (checker)
    preRead = std::thread([&] {
      // Runs beside the extraction and shares written with this thread. Until the join in
      // opts.check, no other code may touch the manifest and certificate fields.
      std::vector<std::string> out;
      auto got = ReadZipMembersDirect(localPath_, {"ZARN/manifest.sha256", "ZARN/certificate.crt"}, out,
                                      {pkgint::kMaxManifestBytes, pkgint::kMaxCertificateBytes});
      if (got[0] == 1) {
        written.manifestText = std::move(out[0]);
        written.manifest = ParseManifest(written.manifestText);
        written.manifestRead = true;
      }
      written.certificate = std::move(out[1]);
      // One too large is read again, and refused, where it is used.
      written.certificateRead = got[1] >= 0;
    });
  // Destroying a thread that is still joinable ends the program, and SafeUnzip can raise before
  // opts.check has joined it. Declared after written and preRead, this guard is destroyed before
  // them, so the thread never outlives the data it writes to.
  struct Join {
    std::thread& t;
    ~Join() {
      if (t.joinable()) t.join();
    }
  } join{preRead};
  // A plain zip has no package name to show: the archive names it then.
  std::string label = GetPackage().empty() ? localPath_ : AsRequirement();
  // The check runs on the folder holding exactly the members (the new target, or a
  // scratch folder beside an existing one), so a refused package changes nothing there.
  opts.check = [&](const std::string& folder, const std::vector<std::string>& members) {
    if (!writeNothing)
      for (const char* old : {"signature", "manifest.sha1"}) fs::remove(JoinPath({folder, "ZARN", old}), ec);
    if (!checker) return;
    // From here on the results of the pre-read belong to this thread.
    preRead.join();
    written.complete = true;
    written.shownRoot = writeNothing ? localPath_ : target;
    written.inArchive = writeNothing;
    written.files.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i) {
      std::string key = PathKey(members[i]);
      if (writeNothing) {
        // The length of the first path part: for "setup.py/x" it is 8, and without a "/" the whole
        // key counts. Only parts as long as "setup.py" (8) or "update_package.py" (17) are worth
        // converting to lower case.
        size_t topLength = std::min(key.find('/'), key.size());
        if ((topLength == 8 || topLength == 17) && !written.hasScript) {
          std::string top = LowerCase(key.substr(0, topLength));
          written.hasScript = top == "setup.py" || top == "update_package.py";
        }
        WrittenFiles::Kept* k = key == "ZARN/manifest.sha256"    ? &written.keptManifest
                                : key == "ZARN/signature.sha256" ? &written.keptSignature
                                                                 : nullptr;
        if (k && !hashes[i].empty()) *k = {true, signingSizes[key], std::move(kept[i])};
      }
      // This has to be the last step for a member, because key and hash are moved away and the
      // lines above still need them.
      if (!hashes[i].empty()) written.files[std::move(key)].sha256 = std::move(hashes[i]);
    }
    for (const char* old : {"ZARN/signature", "ZARN/manifest.sha1"}) written.files.erase(old);
    std::string previous = sourcesPath_;
    // CheckPackageSignature works on sourcesPath_, so it is pointed at the folder under test for
    // this one call. The old value returns on success and on failure; the final one is set after
    // SafeUnzip has finished.
    sourcesPath_ = folder;
    tlWritten = &written;
    try {
      std::string signer = CheckPackageSignature(checker, ignoreMissingFiles, false);
      if (fingerprint) *fingerprint = signer;
    } catch (...) {
      tlWritten = nullptr;
      sourcesPath_ = previous;
      throw;
    }
    tlWritten = nullptr;
    sourcesPath_ = previous;
  };
  try {
    names = SafeUnzip(localPath_, target, opts);
  } catch (const EUnsafeZipMember& e) {
    // Both kinds of extraction error become EZarnCorruptedFiles, so callers have one type to
    // handle for a bad archive. Member names pass through ShownName before they enter the message.
    throw EZarnCorruptedFiles(SFmt("Unzip Package %s: Unsafe filename %s in zip file %s.",
                                   {label, EUnsafeZipMember::ShownName(e.Member()), localPath_}) +
                              " " + e.what());
  } catch (const EZipExtractError& e) {
    throw EZarnCorruptedFiles(
        (writeNothing ? SFmt("Unzip Package %s: Failed to read all files from zip %s. Error on file ",
                             {label, localPath_})
                      : SFmt("Unzip Package %s: Failed to Unzip all files from zip %s to dir %s. Error on file ",
                             {label, localPath_, target})) +
        EUnsafeZipMember::ShownName(e.Member()) + ": " + e.what());
  }
  if (writeNothing) return "";
  sourcesPath_ = target;
  return sourcesPath_;
}

// Returns, as the bytes of a small zip, those members of the local archive that are named in
// kStrippedMembers. MergeStrippedPackage is the way back. The zip is built in a temporary file
// that is read and then removed.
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
    // A member that the archive lacks is left out without an error.
    if (idx < 0) continue;
    zip_source_t* s =
        zip_source_zip(dst, src.get(), static_cast<zip_uint64_t>(idx), ZIP_FL_COMPRESSED, 0, 0);
    // The search ignores case, so the copy takes the spelling found in the archive and not the one
    // in the list.
    const char* name = zip_get_name(src.get(), static_cast<zip_uint64_t>(idx), ZIP_FL_ENC_RAW);
    if (!s || zip_file_add(dst, name, s, ZIP_FL_ENC_RAW) < 0) {
      if (s) zip_source_free(s);
      zip_discard(dst);
      fs::remove(tmp);
      throw EZarnException("Unable to copy " + m + " into stripped package");
    }
  }
  // The copied data is read from src only now, so src must still be open.
  pkgint::ZipCommit(dst, tmp);
  std::string bytes;
  ReadFile(tmp, bytes);
  std::error_code ec;
  fs::remove(tmp, ec);
  return bytes;
}

// Puts the members of a stripped package into the sources folder and then checks the folder
// against the manifest that came with them. The folder is changed before that check, so an error
// leaves the new files in place.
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
    // Members that the stripped package does not contain leave the existing files as they are.
    if (!pkgint::ZipReadMember(za.get(), m, content)) continue;
    std::string target = JoinPath({sourcesPath_, m});
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    // Replace the entry rather than write through it; flushed before its rename.
    try {
      platform::WriteFileAtomic(target, content, platform::kUmaskMode, platform::AtLink::kReplace);
    } catch (const std::system_error& e) {
      throw EOSError("Unable to write " + target, e.code().value());
    }
  }
  // The arguments make this more than a test: files that the new manifest does not list are
  // deleted and listed folders are created. Missing or changed files remain as errors.
  TStringArray errors = CheckCorruptedFiles(false, true, true);
  if (!errors.empty())
    throw EZarnCorruptedFiles(
        SFmt("Errors in files when merging back stripped package: %s", {StrJoin(",", errors)}));
  // The attributes are loaded again from the merged control file. The former archive no longer
  // matches this content, so its MD5, its path and its cached bytes are all dropped.
  LoadControl("", false, false);
  SetMd5sum("");
  localPath_.clear();
  archiveContent_.clear();
}

void TZarnPackage::MergeStrippedPackageFile(const std::string& fileName) {
  std::string bytes;
  // A file that cannot be read raises here, before anything in the sources folder has been
  // touched.
  if (!ReadFile(fileName, bytes)) throw EOSError("Unable to read " + fileName);
  MergeStrippedPackage(bytes);
}

// sourcesPath_ is cleared only after a complete removal. If something could not be deleted the
// path stays, so the call can be repeated.
void TZarnPackage::DeleteSourcesDir() {
  if (!IsDir(sourcesPath_)) return;
  std::error_code ec;
  fs::remove_all(sourcesPath_, ec);
  if (!ec) sourcesPath_.clear();
}

}  // namespace zarn
