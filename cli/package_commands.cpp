// Package commands of zarn-get: sign-package, build-package, build-upload,
// upload-package, check-package, get-stripped-package and the checked unzip of
// edit-package; the tool's one signer (GetSigner), shared by every signing command.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "cli/po_reader.h"
#include "cli/resource_strings.h"
#include "cli/zarnget.h"
#include "connections/server_session.h"
#include "connections/uzarnserverconnection.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/zarn_settings.h"
#include "core/zarnutils.h"
#include "crypto/uzarncrypto.h"
#include "crypto/uzarnsigner.h"
#include "packages/uzarnpackage.h"
#include "platform/atomic_replace.h"
#include "platform/console.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Loads packages from a file or folder, then signs, builds, uploads, checks, unzips or strips
// them. Signing commands pass through LoadForSigning, which applies version, maturity and prefix
// changes, and then use the signer that GetSigner creates once and keeps in the object. Checking
// commands share LoadChecked and CheckControl, which write through a TCheckConsole so that screen
// and collected output agree. Lower-level methods throw or return an empty string, and the command
// methods turn most of that into printed messages, exit codes and Result fields.
constexpr int kGray = platform::ccLightGray;
constexpr int kGreen = platform::ccGreen;
constexpr int kRed = platform::ccLightRed;

// A path that can't be examined counts as no file instead of raising; IsDir works the same way.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

bool IsDir(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

// Decides between the two certificate formats: a PEM header anywhere in the data means text, even
// after leading remarks, and everything else is handled as PKCS#12.
bool IsPemText(const std::string& text) { return text.find("-----BEGIN") != std::string::npos; }

// Wipes the text however the scope ends: it held a secret.
struct TWiped {
  // Borrowed, so the string must be declared before its TWiped and is then destroyed after it.
  std::string& text;
  ~TWiped() { WipeString(text); }
};

void RaiseMissingPersonalCertificate(const std::string& path) {
  throw EZarnException("ERROR Personal Certificate " + path + " not defined or not found in " +
                       ZarnSettings().GetIniFilename());
}

// Below 1024 bytes "<n> B", else one decimal in 1024-based units.
std::string HumanSize(int64_t size) {
  if (size < 1024) return std::to_string(size) + " B";
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(size) / 1024;
  size_t unit = 0;
  // Stops at the last unit, so huge sizes stay in TB. 1536 bytes give 1.5 and "1.5 KB"; 1048576
  // bytes give 1024 KB, which goes round once more to "1.0 MB".
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  // Large enough for the biggest possible value: 2^63 bytes is 2^23 TB, printed as "8388608.0 TB".
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// "yyyy-mm-dd hh:nn:ss" in local time of a UTC date; "" for no date.
std::string LocalDateText(TDateTime utc) {
  if (utc == 0) return "";
  std::string text = DateTimeToIsoStr(utc, false, true);
  // The date part is ten characters long, so index 10 holds the separator; a shorter text is left
  // as it is.
  if (text.size() > 10 && text[10] == 'T') text[10] = ' ';
  return text;
}

// The console lines of the package checks: written unless quiet or a format is
// set, kept for the result document's "output". A line may be continued.
class TCheckConsole {
 public:
  // Visibility is settled once, so changing Quiet or the format during a check doesn't affect this
  // object's screen output.
  explicit TCheckConsole(PZarnGet& app) : app_(app), shown_(!app.Quiet && app.OutputFormat.empty()) {}
  // Ends a line left open by an exception, for example when LoadChecked has begun its line and the
  // package then fails to load. The next message so starts on its own line.
  ~TCheckConsole() {
    if (open_) End();
  }
  // A copy would carry the open state along, and both objects would end the same line.
  TCheckConsole(const TCheckConsole&) = delete;
  TCheckConsole& operator=(const TCheckConsole&) = delete;

  // Starts a line without ending it.
  void Begin(const std::string& text) {
    if (open_) End();
    Write(text, kGray);
    // Quiet silences the screen only: the line is still collected here. With an output format set
    // it is neither shown nor collected.
    if (app_.OutputFormat.empty()) app_.OutputLines.push_back(text);
    open_ = true;
  }
  // Completes the line started by Begin, or writes a whole one when none is open. The collected
  // text follows the screen: "Checking x" and the size text that comes after it end up as one
  // entry, not two.
  void Line(const std::string& text, int color) {
    Write(text, color);
    if (app_.OutputFormat.empty()) {
      if (open_ && !app_.OutputLines.empty()) app_.OutputLines.back() += text;
      else app_.OutputLines.push_back(text);
    }
    open_ = false;
    if (shown_) std::fputc('\n', stdout);
  }

 private:
  void End() {
    if (shown_) std::fputc('\n', stdout);
    open_ = false;
  }
  void Write(const std::string& text, int color) {
    if (!shown_) return;
    // Grey stands for the terminal's own colour, so no colour change is sent for it.
    if (color != kGray) platform::SetConsoleTextColor(stdout, color);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (color != kGray) platform::ResetConsoleTextColor(stdout);
  }

  PZarnGet& app_;
  bool shown_;
  // True from Begin until Line or End writes the line break; it decides whether new text continues
  // an entry or starts one.
  bool open_ = false;
};

// Loads the package of a file or folder and writes its "Checking" and size lines.
IZarnPackagePtr LoadChecked(TCheckConsole& console, const std::string& path, int64_t& size) {
  // Written before loading, so the user sees which path was being read if the load throws.
  console.Begin("Checking " + path);
  IZarnPackagePtr package = TZarnPackage::CreateFromPath(path);
  std::error_code ec;
  // A folder has no single file size and is shown as 0 B; the same number goes into the result
  // document through the out parameter.
  size = IsFile(path) ? static_cast<int64_t>(fs::file_size(path, ec)) : 0;
  console.Line(FormatStr(" (size: %) signed by % on %...", HumanSize(size), package->GetSigner(),
                         LocalDateText(package->GetSignatureDate())),
               kGray);
  return package;
}

// The control check with its console line; answers the trusted certificate, ""
// when the check failed.
std::string CheckControl(TCheckConsole& console, IZarnPackage& package, IZarnSignatureChecker* checker,
                         bool& failed) {
  // public_certs_dir holds the authorities, not each signer: the package's own
  // certificate, when it is the one the control names, is offered as the signer's
  // chain. Trust is still judged by the checker's store alone.
  bool offered = false;
  try {
    std::string pem = package.GetCertificatePEM();
    TX509CertificatesChain certs = LoadCertificatesFromPEMData(pem);
    // An attribute the package already has is left alone, so it is neither overwritten here nor
    // deleted afterwards. The fingerprint must match the first certificate, which keeps an
    // unrelated one from being offered as the signer's.
    if (!certs.empty() && !package.HasAttribute("signer_certificate") &&
        certs[0]->GetFingerprint(hkSha256) == package.GetSignerFingerprint()) {
      package.SetAttributeString("signer_certificate", pem);
      offered = true;
    }
  } catch (const std::exception&) {
  }
  // Takes the offered attribute back on both the success and the failure path, so checks made
  // later on the same package object don't see it.
  struct TWithdraw {
    IZarnPackage& package;
    bool offered;
    ~TWithdraw() {
      if (offered) package.DeleteAttribute("signer_certificate");
    }
  } withdraw{package, offered};
  try {
    std::string certificate = package.CheckControlSignature(checker);
    console.Line("OK    Control: Trusted certificate: " + certificate, kGreen);
    // Set on both paths, so callers should go by this flag and not by whether the returned text is
    // empty.
    failed = false;
    return certificate;
  } catch (const std::exception& e) {
    console.Line(std::string("ERROR Control: ") + e.what(), kRed);
    failed = true;
    return "";
  }
}

}  // namespace

// ---- The signer --------------------------------------------------------------------

std::vector<std::shared_ptr<IX509Certificate>> PZarnGet::GetSignerChain() {
  // A separate flag marks the chain as read, so an empty chain from a missing file is remembered
  // too and the file is not looked for again. When loading throws, the flag stays false and the
  // next call tries again.
  if (signerChainRead_) return signerChain_;
  const std::string path = ZarnSettings().ZarnPersonalCertificatePath;
  TX509CertificatesChain chain;
  // A missing file yields an empty chain here, whereas GetSigner raises an error for it.
  if (IsFile(path)) {
    std::string data = FileToString(path);
    if (IsPemText(data)) {
      chain = LoadCertificatesFromPEMData(data);
    } else {
      // Only PKCS#12 needs the password to reach its certificates; PEM certificates are plain
      // text, so no password is asked for in that case.
      std::string password = GetPrivateKeyPassword(path);
      TWiped wipe{password};
      chain = LoadCertificatesFromPKCS12(data, password);
    }
    WipeString(data);
  }
  signerChain_ = chain;
  signerChainRead_ = true;
  return chain;
}

// Builds the signer on first use and keeps it, so a run that signs several packages asks for the
// key password once. It finds the key file that matches the certificate, opens the key with the
// given password and joins it to the chain. signer_ is assigned only at the end, so a failed
// attempt leaves nothing behind and can be repeated.
std::shared_ptr<IZarnSigner> PZarnGet::GetSigner() {
  if (signer_) return signer_;
  const std::string certPath = ZarnSettings().ZarnPersonalCertificatePath;
  if (!IsFile(certPath)) RaiseMissingPersonalCertificate(certPath);
  std::string password = GetPrivateKeyPassword(certPath);
  TWiped wipePassword{password};
  const std::string certData = FileToString(certPath);
  const bool pkcs12 = !IsPemText(certData);
  // One error type and text for each wrong-password case, so callers can tell these apart from a
  // missing or unmatched key.
  auto badKey = [] { return EZarnBadKeyPassword(ResStr(rs::UnableToReadKeyData)); };
  std::string keyFile;
  bool found = false;
  try {
    found = FindPrivateKeyFile(certPath, password, keyFile);
  } catch (const std::exception&) {
    // A PKCS#12 file that does not open with the password holds the key itself.
    if (pkcs12) throw badKey();
    throw;
  }
  if (!found) {
    // The certificate's own key file that does not open: a password matter.
    const std::string paired = fs::path(certPath).replace_extension(".pem").string();
    if (pkcs12) throw badKey();
    // Looks for the reason no key was found: for "my.crt" the neighbour "my.pem" is tried. If the
    // password doesn't open it, the error is about the password; if it opens, the key simply
    // doesn't match and the general error below applies. A certificate that is itself a .pem has
    // no separate neighbour to try.
    if (paired != certPath && IsFile(paired)) {
      auto key = TRSAPrivateKey::CreateFromFile(paired, "", ckPrivateKey);
      key->SetPasswordCallback([](const std::string&, std::string&) { return false; });
      key->SetPassword(password);
      try {
        // Called only to force the key to be decrypted; its value is not needed.
        key->GetPKey();
      } catch (const EZarnBadKeyPassword&) {
        throw badKey();
      }
    }
    throw EZarnException("ERROR No matching private key found with supplied password for : " + certPath);
  }
  // When the key sits in the certificate's own file, that data is used whole. Otherwise the first
  // PEM block of the certificate file is put in front of the key file's text, so one string
  // carries both parts.
  std::string keyData = keyFile == certPath ? certData : FirstPemBlock(certData) + FileToString(keyFile);
  TWiped wipeKeyData{keyData};
  std::shared_ptr<TRSAPrivateKey> key = TRSAPrivateKey::Create(keyData, "", ckPrivateKey);
  // Only the password given here opens it: no second source, no prompt.
  key->SetPasswordCallback([](const std::string&, std::string&) { return false; });
  key->SetPassword(password);
  try {
    // Opens the key now, so a wrong password is reported here and not in the middle of signing.
    key->GetPKey();
  } catch (const EZarnBadKeyPassword&) {
    throw badKey();
  }
  signer_ = TZarnSigner::Create(key, GetSignerChain());
  return signer_;
}

// ---- Build and sign ------------------------------------------------------------------

namespace {

IZarnPackagePtr LoadForSigning(const std::string& folder, bool increment, const std::string& newPrefix,
                               const std::string& maturity) {
  const std::string& certPath = ZarnSettings().ZarnPersonalCertificatePath;
  // Tested before the package is loaded, so a missing certificate stops the command before the
  // version, maturity or prefix is changed.
  if (!IsFile(certPath)) RaiseMissingPersonalCertificate(certPath);
  IZarnPackagePtr package = TZarnPackage::CreateFromPath(folder);
  // Each change is optional, and an empty string means leave as it is. All of them must come
  // before signing, since the signature has to cover the final values.
  if (increment) package->IncrementVersion();
  if (!maturity.empty()) package->SetMaturity(maturity);
  if (!newPrefix.empty()) package->ChangePackagePrefix(newPrefix, true);
  return package;
}

}  // namespace

std::string PZarnGet::BuildPackage(const std::string& folder, bool increment, const std::string& newPrefix,
                                   const std::string& maturity) {
  IZarnPackagePtr package = LoadForSigning(folder, increment, newPrefix, maturity);
  // Either spelling of the option is accepted.
  const bool keepDate = HasOption("keep_signature_date") || HasOption("keep-signature-date");
  package->SignPackage(*GetSigner(), keepDate);
  // Runs after signing so that the archive contains the signature. An empty return tells callers
  // that no file is on disk although nothing was thrown.
  std::string file = package->BuildPackage(GetOptionValue("target_dir"));
  return IsFile(file) ? file : std::string();
}

// Signs without building an archive, and returns what the package's own signing call answers.
std::string PZarnGet::SignPackage(const std::string& folder, bool increment, const std::string& newPrefix,
                                  const std::string& maturity) {
  IZarnPackagePtr package = LoadForSigning(folder, increment, newPrefix, maturity);
  return package->SignPackage(*GetSigner(), HasOption("keep-signature-date"));
}

void PZarnGet::DoSignPackage() {
  if (Args.size() != 1) {
    Print("Usage: sign-package <path-to-package-source-dir> [-i, --maturity=newmaturity, --new_prefix=newprefix]");
    SetExitCode(ecBadCommandLine);
    return;
  }
  // A missing folder gets the signing error code, not the command-line one, so scripts can tell it
  // from wrong usage.
  if (!IsDir(Args[0])) {
    PrintFmt("Package directory % does not exist", {Args[0]});
    SetExitCode(ecErrorSigningPackage);
    return;
  }
  try {
    // Of the command methods here, only this one takes a new prefix; the build commands pass an
    // empty one.
    Result["result"] = SignPackage(Args[0], HasOption('i', "inc-release"), GetCmdParamEx("new_prefix", '\0'),
                                   GetCmdParamEx("maturity", '\0'));
  } catch (const std::exception& e) {
    PrintFmt("%", {e.what()});
    SetExitCode(ecErrorSigningPackage);
  }
}

namespace {

// build-package and build-upload: one existing folder, made absolute.
bool BuildArguments(PZarnGet& app, std::string& folder) {
  if (app.Args.size() != 1 || !IsDir(app.Args[0])) {
    app.PrintFmt("Usage: % [-i] <path-to-source>", {app.Action});
    app.SetExitCode(ecErrorBuildingPackage);
    return false;
  }
  std::error_code ec;
  fs::path full = fs::absolute(app.Args[0], ec);
  // If the absolute path can't be formed, the argument is used as typed. Normalising keeps a
  // trailing slash, which the loop below removes: from /work, "src/../pkg/" becomes "/work/pkg/"
  // and then "/work/pkg". The size test keeps the root "/" from becoming empty.
  folder = ec ? app.Args[0] : full.lexically_normal().string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return true;
}

// The package of the command's folder, or "" once the failure is reported.
std::string BuildFromArguments(PZarnGet& app) {
  // Both build commands need only test for an empty result, because the message and exit code have
  // already been dealt with here.
  std::string folder, file;
  if (!BuildArguments(app, folder)) return "";
  try {
    file = app.BuildPackage(folder, app.HasOption('i', "inc-release"), "", GetCmdParamEx("maturity", '\0'));
  } catch (const std::exception& e) {
    app.PrintFmt("%", {e.what()});
    app.SetExitCode(ecErrorBuildingPackage);
    return "";
  }
  // Covers a build that threw nothing but left no file behind.
  if (file.empty()) {
    app.Print("ERROR building package.");
    app.SetExitCode(ecErrorBuildingPackage);
  }
  return file;
}

}  // namespace

void PZarnGet::DoBuildPackage() {
  std::string file = BuildFromArguments(*this);
  if (file.empty()) return;
  PrintFmt("...done building. Package filename %", {file});
  Result["result"] = file;
}

// The package built here stays on disk when the upload fails. Exceptions from the upload pass out
// of this method, unlike in DoUploadPackage, which catches them for each file.
void PZarnGet::DoBuildUpload() {
  std::string file = BuildFromArguments(*this);
  if (file.empty()) return;
  std::string message;
  if (UploadPackageFile(file, message)) {
    PrintFmt("OK %", {message});
    // Present only after success, while upload_msg is written in both cases.
    Result["upload_ok"] = true;
  } else {
    PrintFmt("ERROR uploading %", {message});
    SetExitCode(ecErrorUploadingPackage);
  }
  Result["upload_msg"] = message;
}

// ---- Upload -------------------------------------------------------------------------------

bool PZarnGet::UploadPackageFile(const std::string& fileName, std::string& message) {
  // The local checks come before the logon, so a wrong path is refused without contacting the
  // server.
  if (!IsFile(fileName)) {
    message = FormatStr("Package % does not exists", fileName);
    return false;
  }
  // The comparison respects case: "a.ZARN" is refused.
  if (fs::path(fileName).extension().string() != ".zarn") {
    message = FormatStr("File % is not a package.", fileName);
    return false;
  }
  EnsureServerAuthenticated();
  std::string uploaded;
  return GetZarnServer()->UploadPackage(fileName, message, uploaded);
}

void PZarnGet::DoUploadPackage() {
  // Logging on outside the loop's try lets a failed logon end the command once; inside, it would
  // be listed as an error for each file.
  EnsureServerAuthenticated();
  if (Args.empty()) {
    Print("Usage: upload-package <path-to-apackage.zarn>");
    SetExitCode(ecBadCommandLine);
    return;
  }
  // Both lists exist from the start, so readers of the result find them even when they are empty.
  Json result = {{"uploaded", Json::array()}, {"errors", Json::array()}};
  for (const std::string& file : Args) {
    std::string message;
    bool ok = false;
    try {
      ok = UploadPackageFile(file, message);
    } catch (const std::exception& e) {
      // An exception becomes that file's message, and the remaining files are still tried.
      message = e.what();
    }
    if (ok) {
      PrintFmt("OK %", {file});
      result["uploaded"].push_back(file);
    } else {
      PrintFmt("ERROR %: %", {file, message});
      result["errors"].push_back({{"filename", file}, {"error", message}});
      SetExitCode(ecErrorUploadingPackage);
    }
  }
  Result["result"] = std::move(result);
}

// ---- Checks ---------------------------------------------------------------------------------

Json PZarnGet::DoCheckPackage(const std::string& fileName) {
  // A folder is checked in place and a file as an archive; a path that is neither raises before
  // any output is written.
  const bool isFile = IsFile(fileName);
  if (!isFile && !IsDir(fileName)) throw Exception(FormatStr("File or directory % does not exists", fileName));
  std::shared_ptr<IZarnSignatureChecker> checker = GetSignatureChecker();
  TCheckConsole console(*this);
  int64_t size = 0;
  IZarnPackagePtr package = LoadChecked(console, fileName, size);
  bool controlFailed = true;
  // A failed control check does not stop the method: the files are checked as well, so the user
  // sees both outcomes.
  std::string trusted = CheckControl(console, *package, checker.get(), controlFailed);
  bool passed = false;
  try {
    std::string certificate;
    if (isFile) {
      // Read from the archive: nothing is unzipped, so nothing is left to remove.
      certificate = package->CheckPackageArchive(checker.get());
    } else {
      certificate = package->CheckPackageSignature(checker.get());
    }
    console.Line("OK    Files  : Trusted certificate: " + certificate, kGreen);
    // The certificate from the files check replaces the one from the control check. When the files
    // fail, the control's certificate remains in the document, although the result is false.
    trusted = certificate;
    passed = true;
  } catch (const std::exception& e) {
    console.Line(std::string("ERROR   Files  : ") + e.what(), kRed);
  }
  const TDateTime date = package->GetSignatureDate();
  Json doc = Json::object();
  doc["package_uuid"] = package->GetPackageUUID();
  doc["package"] = package->GetPackage();
  doc["version"] = package->GetVersion();
  doc["size"] = size;
  doc["signer"] = package->GetSigner();
  // Zero means no signature date and is given as an empty string.
  doc["signature_date"] = date == 0 ? std::string() : DateTimeToIsoStr(date);
  doc["trusted_certificate"] = trusted;
  // Left out when the control check failed, so readers should test whether it is present. With a
  // good control and bad files it is true while "result" is false.
  if (!controlFailed) doc["control_trusted"] = true;
  doc["result"] = passed && !controlFailed;
  return doc;
}

std::string PZarnGet::CheckAndUnzipPackageForEdit(const std::string& fileName, bool /*skipPackageCheck*/) {
  const bool isFile = IsFile(fileName);
  if (!isFile && !IsDir(fileName)) throw Exception(FormatStr("File or directory % does not exists", fileName));
  std::shared_ptr<IZarnSignatureChecker> checker = GetSignatureChecker();
  TCheckConsole console(*this);
  int64_t size = 0;
  IZarnPackagePtr package = LoadChecked(console, fileName, size);
  bool controlFailed = true;
  CheckControl(console, *package, checker.get(), controlFailed);
  // A folder is already unpacked, so there is no new working folder to name.
  if (!isFile) return "";
  try {
    // An existing working folder keeps its other files; only one this unzip made
    // is removed when the unzip fails.
    const std::string target = JoinPath({ZarnSettings().DefaultSourcesRoot, package->PackageDirName()});
    package->UnzipPackage(target, nullptr);
    // Follows the unzip because it checks the unpacked files, whereas DoCheckPackage reads the
    // archive directly.
    std::string certificate = package->CheckPackageSignature(checker.get());
    console.Line("OK    Files  : Trusted certificate: " + certificate, kGreen);
    return package->GetSourcesPath();
  } catch (const std::exception& e) {
    console.Line(std::string("ERROR   Files  : ") + e.what(), kRed);
    // The error has been written to the console; the empty path tells the caller there is no
    // folder to edit.
    return "";
  }
}

// ---- Stripped packages -------------------------------------------------------------------------

std::string PZarnGet::DoGetStrippedPackage(const std::string& fileName) {
  if (!IsFile(fileName)) throw Exception(FormatStr("File  % does not exists", fileName));
  IZarnPackagePtr package = TZarnPackage::CreateFromPath(fileName);
  std::string bytes = package->GetStrippedPackage();
  fs::path target(fileName);
  // Removes only the last extension, so dots in a version survive: "dir/app_1.2-3.zarn" becomes
  // "dir/app_1.2-3-stripped.zarn", next to the original.
  target.replace_extension();
  const std::string newFile = target.string() + "-stripped.zarn";
  // Replaces the target in one step, so a reader never meets a half-written package; an earlier
  // stripped file of that name is overwritten.
  platform::WriteFileAtomic(newFile, bytes);
  return newFile;
}

}  // namespace zarn
