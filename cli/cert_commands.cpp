// Keys and certificates (create-keycert), certificate documents (show-cert), the
// code-signing check of the personal certificate, signed JSON files (check-json,
// sign-json) and the Authenticode check of executables (check-exe). The crypto work
// is crypto/'s; this file reads the options, prints and fills the result document.
#include "cli/zarnget.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "connections/server_session.h"
#include "core/atomic_file.h"
#include "core/jyninifiles.h"
#include "core/jynstrings.h"
#include "core/json_element_reader.h"
#include "core/json_utils.h"
#include "core/names_dates.h"
#include "core/path_trailing.h"
#include "core/random_password.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "core/zip_member_reader.h"
#include "crypto/authenticode.h"
#include "crypto/uzarncrypto.h"
#include "platform/special_folders.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Takes the error_code overload, so a path that is missing or cannot be examined answers false
// instead of throwing. An empty path is false too, which lets callers pass an unset option or
// setting straight in.
bool IsFile(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

// Looser than IsFile: a folder or other special entry counts as well. CreateKeyCert asks this one
// before writing, since whatever holds the name is in the way.
bool Exists(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

// A private folder: made owner-only when this call creates it.
void CreatePrivateFolder(const std::string& folder) {
  // An existing folder is left as it is, permissions included. Failure to create the folder throws
  // and stops the command, while failure to narrow its permissions goes into ec and is ignored.
  std::error_code ec;
  if (folder.empty() || fs::is_directory(folder, ec)) return;
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
}

// Pads to at least eight lowercase hex digits, so 0x1a2b becomes "00001a2b". The 24-byte buffer
// also holds the sixteen digits of a 64-bit unsigned long.
std::string HashText(unsigned long hash) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%08lx", hash);
  return buf;
}

// One element per name, as OpenSSL prints each ("DNS:srv.test", "IP Address:127.0.0.1").
Json AltNames(X509* x) {
  Json names = Json::array();
  // OpenSSL hands back a newly allocated list that this function owns and frees at the end. It
  // gives null when the certificate has no such extension, and the document then shows an empty
  // array.
  auto* gens = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  if (!gens) return names;
  for (int i = 0; i < sk_GENERAL_NAME_num(gens); ++i) {
    BIO* bio = BIO_new(BIO_s_mem());
    GENERAL_NAME_print(bio, sk_GENERAL_NAME_value(gens, i));
    // The pointer leads into the BIO's own memory and the text has no terminating zero. It is
    // therefore copied by length, and before BIO_free releases it.
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    names.push_back(std::string(data, n > 0 ? static_cast<size_t>(n) : 0));
    BIO_free(bio);
  }
  GENERAL_NAMES_free(gens);
  return names;
}

// The PEM text of a package's ZARN/certificate.crt ("" when it has none), counted
// while it inflates: a member whose header lies about its size stops at the limit too.
std::string PackageCertificateText(const std::string& file) {
  // Walks the directory until the first entry that matches the certificate's name. That entry
  // decides the outcome: its text is returned or an exception leaves the function, and later
  // entries are not looked at.
  TZipMemberReader zip(file);
  std::vector<TZipEntryLocation> entries;
  if (!zip.ReadDirectory(entries)) throw EZarnException("Not a zip file");
  for (TZipEntryLocation& entry : entries) {
    if (CompareStrCase(entry.name, "ZARN/certificate.crt", false) != 0) continue;
    std::string why;
    if (!TZipMemberReader::CanStream(entry)) throw EZarnException("Unsupported zip member ZARN/certificate.crt");
    if (!zip.CheckLocalHeader(entry, why)) throw EZarnException(why);
    std::string text;
    // One block: a growing string would hold twice the limit on its way there.
    text.reserve(static_cast<size_t>(std::min<uint64_t>(entry.size, TPEMFile::kMaxFileSize + 1)));
    bool tooLarge = false;
    bool ok = zip.Stream(entry, [&](const char* data, size_t n) {
      // Tested before the append, so text never grows past the limit; exactly kMaxFileSize bytes
      // still pass. The assignment sets tooLarge and its negation returns false from the callback
      // to end the streaming.
      if (text.size() + n > static_cast<size_t>(TPEMFile::kMaxFileSize)) return !(tooLarge = true);
      text.append(data, n);
      return true;
    }, why);
    // Looked at before the stream's own result, so that an oversized member is reported as such
    // and not with whatever reason the stopped stream left in why.
    if (tooLarge) throw EPEMFile("File too large");
    if (!ok) throw EZarnException(why);
    return text;
  }
  return "";
}

// The file's JSON value; nullopt for text the guarded reader refuses.
std::optional<Json> ReadJsonFile(const std::string& fileName) {
  std::error_code ec;
  // The size is asked first so that a file over kJsonMaxBytes is refused without being loaded. A
  // size that cannot be read gives nullopt as well, and the caller reports both cases as a bad
  // JSON file.
  uintmax_t size = fs::file_size(fileName, ec);
  if (ec || size > kJsonMaxBytes) return std::nullopt;
  return TryParseJson(FileToString(fileName));
}

// One line of the result array for a signed or checked list. The index counts from 0 and matches
// the "Item %" number printed on the console.
Json ItemRecord(size_t index, const std::string& msg, bool ok) {
  return Json{{"item", index}, {"msg", msg}, {"result", ok}};
}

// Tolerates a missing member by giving "", so the message after signing can be built without
// testing for each field.
std::string MemberText(const Json& doc, const char* name) {
  auto it = doc.find(name);
  return it == doc.end() ? "" : JsonText(*it);
}

// Days from 1970-01-01 to 10000-01-01: no validity may end on or after it.
constexpr int64_t kEndOfYear9999 = 2932897;

}  // namespace

// ---- Certificate document ----------------------------------------------------------

bool CertificateToJson(Json& doc, IX509Certificate& cert) {
  // Fills doc with the certificate's fields and tells whether it changed anything. Without an X509
  // handle nothing is touched and the answer is false.
  X509* x = cert.GetX509();
  if (!x) return false;
  // All values are computed before the first one is stored, so an exception from a getter leaves
  // doc as it came in.
  const std::pair<const char*, Json> values[] = {
      {"certificate_path", cert.GetFileName()},
      {"cn", cert.GetSubjectCN()},
      {"issuer_cn", cert.GetIssuerCN()},
      {"subject_dn", cert.GetSubjectDN()},
      {"issuer_dn", cert.GetIssuerDN()},
      {"fingerprint", cert.GetFingerprint(hkSha256)},
      {"fingerprint_sha1", cert.GetFingerprint(hkSha1)},
      {"not_before", DateTimeToIsoStr(cert.GetNotBefore())},
      {"not_after", DateTimeToIsoStr(cert.GetNotAfter())},
      {"is_self_signed", cert.IsSelfSigned()},
      {"is_ca", cert.IsCA()},
      {"is_code_signing", cert.IsCodeSigning()},
      {"is_client_auth", cert.IsTlsClient()},
      {"is_server_auth", cert.IsTlsServer()},
      {"serial_number", cert.GetSerialNumber()},
      {"subject_hash", HashText(X509_subject_name_hash(x))},
      {"issuer_subject_hash", HashText(X509_issuer_name_hash(x))},
      {"altnames", AltNames(x)},
  };
  bool wrote = false;
  for (const auto& [key, value] : values) {
    auto it = doc.find(key);
    // A member that already holds an equal value is not rewritten and does not count as a change.
    // Filling the same document twice from one certificate therefore returns true, then false.
    if (it != doc.end() && SOEquals(*it, value)) continue;
    doc[key] = value;
    wrote = true;
  }
  return wrote;
}

// ---- create-keycert ------------------------------------------------------------------

void PZarnGet::DoCreateKeyCert() {
  if (!Quiet) WriteOut("Using config file " + AppIniFilename("zarnconsole"), ccLightGray);
  const TZarnSettings& s = ZarnSettings();
  // Only the exact text "1" switches a flag on: --ca=true or --ca=yes reads as off. The default is
  // used when none of the alternative names is present.
  auto flag = [&](const TStringArray& names, const char* def) {
    std::string v;
    GetFirstOptionValue(names, def, v);
    return v == "1";
  };
  // New keys go beside the configured personal certificate: a setting of /home/me/keys/me.crt
  // gives /home/me/keys. With no setting, the folder is "private" under the home folder.
  std::string defaultFolder = s.ZarnPersonalCertificatePath.empty()
                                  ? JoinPath({platform::HomeDir(), "private"})
                                  : fs::path(s.ZarnPersonalCertificatePath).parent_path().string();
  std::string folder, commonName;
  GetFirstOptionValue({"base_dir", "BaseDir", "private_dir"}, defaultFolder, folder);
  const bool codeSigning = flag({"code_signing", "CodeSigning"}, "1");
  const bool ca = flag({"ca", "CA"}, "0");
  const bool clientAuth = flag({"client_auth", "ClientAuth"}, "1");
  const bool serverAuth = flag({"server_auth", "ServerAuth"}, "0");
  const bool force = HasOption('f', "force");
  const bool exportPkcs12 = flag({"export_pkcs12"}, "0");
  GetFirstOptionValue({"common_name", "CommonName64", "CommonName"}, "", commonName);

  Json doc = Json::object();
  // The empty password makes CreateKeyCert look one up or generate one itself. It reports back
  // through doc, which holds the key path and the certificate fields when it returns.
  CreateKeyCert(commonName, folder, doc, exportPkcs12, force, serverAuth, clientAuth, ca, codeSigning, "");
  Result["result"] = doc;
  // This path was put in doc by CertificateToJson. The file is checked on disk because both
  // optional steps below depend on it: one copies it, the other records its path.
  const std::string certPath = doc.value("certificate_path", "");
  if (!IsFile(certPath)) throw Exception(FormatStr("Certificate % does not exist", certPath));

  if (HasOption("EnrollNewCert") || HasOption("enroll_newcert")) {
    const std::string target = JoinPath({s.PublicCertsDir, fs::path(certPath).filename().string()});
    std::error_code ec;
    // An error here is not examined, since the copy that follows fails in turn and reports it. An
    // unset PublicCertsDir is handled by the same error branch.
    if (!s.PublicCertsDir.empty()) fs::create_directories(s.PublicCertsDir, ec);
    if (s.PublicCertsDir.empty() ||
        !fs::copy_file(certPath, target, fs::copy_options::overwrite_existing, ec) || ec) {
      Print(FormatStr("ERROR: Unable to copy certificate to %", target));
      SetExitCode(ecUnableToCopyCertificate);
      // Leaves before the default-certificate step, so a failed enrolment does not change the
      // console settings. The key and certificate already created stay on disk.
      return;
    }
    PrintFmt("Enrolled in: %", {target});
  }
  if (HasOption("SetAsDefaultPersonalCert") || HasOption("set_as_default_personal_cert")) {
    const std::string consoleIni = AppIniFilename("zarnconsole");
    // The console file's folder may not exist yet, and the ini save refuses a missing one.
    CreatePrivateFolder(fs::path(consoleIni).parent_path().string());
    IniWriteString(consoleIni, "global", "personal_certificate_path", certPath);
    PrintFmt("Personal Certificate config filename: %", {consoleIni});
  }
}

void PZarnGet::CreateKeyCert(const std::string& commonNameIn, const std::string& folder, Json& doc,
                             bool exportPkcs12, bool force, bool serverAuth, bool clientAuth, bool ca,
                             bool codeSigning, std::string password) {
  const TZarnSettings& s = ZarnSettings();
  if (!Quiet) WriteOut("BaseDir: " + folder, ccLightGray);
  // Numbers first: a bad one must stop the command before any file is written.
  const int32_t validityDays = StrToInt32(HasOption("validity_days") ? GetOptionValue("validity_days") : "3650");
  // The value -1 stands for an option that was not given and is passed on unchanged. Text that is
  // not a 32-bit integer throws EConvertError.
  const int32_t keySize = HasOption("key_size") ? StrToInt32(GetOptionValue("key_size")) : -1;
  // Whole days since 1970-01-01 in UTC, the same scale as kEndOfYear9999.
  const int64_t today = std::chrono::duration_cast<std::chrono::hours>(
                            std::chrono::system_clock::now().time_since_epoch()).count() / 24;
  // The sum is made in 64 bits, so a huge validity_days cannot wrap around and slip through. If
  // today were day 20000, 2912896 would be the largest accepted value: the sum 2932896 is one
  // below the bound.
  if (validityDays < 1 || today + validityDays >= kEndOfYear9999)
    throw Exception(FormatStr("Invalid validity_days %", validityDays));
  CreatePrivateFolder(folder);

  std::string commonName = commonNameIn;
  if (commonName.empty()) {
    std::fputs("Common name of certificate to create: ", stdout);
    std::fflush(stdout);
    std::string line;
    // Reads up to the newline or the end of input. With a closed or empty stdin the line stays
    // empty and the command stops at the check below instead of waiting.
    for (int c = std::fgetc(stdin); c != EOF && c != '\n'; c = std::fgetc(stdin)) line += static_cast<char>(c);
    // Input with Windows line ends leaves a carriage return that would otherwise become part of
    // the name and of the file names.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    commonName = line;
  }
  if (commonName.empty()) throw Exception("No common name for certificate");

  // The stem names both files, so base_name "srv" gives srv.crt and srv.pem. Without that option
  // the common name itself is used, and must then be usable as a file name.
  std::string stem;
  GetFirstOptionValue({"base_name"}, commonName, stem);
  const std::string certFile = JoinPath({folder, stem + ".crt"});
  const std::string keyFile = AddTrailingBackslash(folder) + stem + ".pem";
  // Either file alone is enough to refuse, because replacing just one of them would leave a
  // certificate and a key that do not match. The test comes before the password lookup and before
  // any key is made.
  if (!force && Exists(certFile)) throw Exception(FormatStr("Certificate % already exists", certFile));
  if (!force && Exists(keyFile)) throw Exception(FormatStr("Key % already exists", keyFile));

  const bool noKeyPassword = HasOption("NoPrivateKeyPassword") || HasOption("no_private_key_password");
  bool generated = false;
  if (noKeyPassword) {
    // The option wins over a password supplied by the caller. The request then carries an empty
    // key password, and generated stays false, so none is reported.
    WipeString(password);
  } else {
    // Sources are tried in order: the caller's password, the one GetPrivateKeyPassword finds for
    // this certificate, then a random one of length 12.
    if (password.empty()) password = GetPrivateKeyPassword(certFile);
    // Also over an old key with --force: a new key is never written in the clear unasked.
    if (password.empty()) {
      password = RandomPassword(12);
      // Remembers that nobody else knows this password. The end of the method then prints it and
      // puts it in doc, without which the key could not be opened again.
      generated = true;
    }
  }

  TKeyCertRequest r;
  GetFirstOptionValue({"country", "Country"}, "", r.country);
  GetFirstOptionValue({"locality", "Locality"}, "", r.locality);
  GetFirstOptionValue({"organization", "Organization"}, "", r.organisation);
  GetFirstOptionValue({"org_unit", "OrgUnit"}, "", r.ou);
  GetFirstOptionValue({"email", "Email"}, "", r.email);
  r.commonName = commonName;

  std::string caKeyFile, caCertFile;
  // The command line goes before the settings for both CA files.
  GetFirstOptionValue({"ca_key_filename", "CAKeyFilename"}, s.ZarnCAKeyFilename, caKeyFile);
  GetFirstOptionValue({"ca_cert_filename", "CACertFilename"}, s.ZarnCACertFilename, caCertFile);
  // The CA key decides whether a CA is used at all. When its file does not exist, the request's CA
  // fields stay empty and the command continues without a message. When it exists, a missing CA
  // certificate is an error.
  if (IsFile(caKeyFile)) {
    PrintFmt("CA Key filename: %", {caKeyFile});
    if (!IsFile(caCertFile)) throw Exception(FormatStr("CA Certificate % does not exist", caCertFile));
    PrintFmt("Signed by: %", {caCertFile});
    r.caKeyFile = caKeyFile;
    r.caCertFile = caCertFile;
    // Asked for only once both CA files are known to exist, so a wrong path is reported before any
    // password lookup.
    if (!HasOption("NoCAKeyPassword") && !HasOption("no_ca_key_password")) r.caKeyPassword = GetCAKeyPassword(caKeyFile);
  }

  StartTimer();
  // The paths given here are the ones tested above, built from the same folder and stem. A change
  // to the naming must be made in both places.
  r.keyFile = keyFile;
  r.certBaseName = stem;
  r.destFolder = folder;
  r.keyPassword = password;
  r.tlsClient = clientAuth;
  r.tlsServer = serverAuth;
  r.ca = ca;
  r.codeSigning = codeSigning;
  r.writePkcs12 = exportPkcs12;
  r.validityDays = validityDays;
  r.keySize = keySize;
  if (HasOption("subjects")) r.subjects = GetOptionValue("subjects");
  TX509CertificatePtr cert;
  try {
    // CreateSignedKeyCert does the generating, signing and writing. Everything that could be
    // validated here has been by now.
    cert = CreateSignedKeyCert(r);
  } catch (...) {
    // The catch-all exists to clear the passwords before the error travels on, whatever its type.
    // The key password is held twice, in the request and in the local string, and both are wiped.
    WipeString(r.keyPassword);
    WipeString(r.caKeyPassword);
    WipeString(password);
    throw;
  }
  // On success the request's passwords go at once, but the local one must live on: a generated
  // password is still to be reported. It is wiped as the last step.
  WipeString(r.keyPassword);
  WipeString(r.caKeyPassword);

  doc["private_key_path"] = keyFile;
  CertificateToJson(doc, *cert);
  // A password the user supplied or that was looked up is not put into the document.
  if (generated) doc["key_password"] = password;
  PrintFmt("Private Key Filename: %", {keyFile});
  PrintFmt("Certificate Filename: %", {cert->GetFileName()});
  if (generated) PrintFmt("New private key password: %", {password});
  WipeString(password);
}

// ---- show-cert, check-valid-codesigning-cert ------------------------------------------

void PZarnGet::DoShowCert() {
  if (Args.empty()) {
    PrintColorFmt("Usage: zarn-get show-cert <path to filename.crt> or <path to zarn package.zarn>", {},
                  ccLightRed);
    SetExitCode(ecBadCommandLine);
    return;
  }
  // Each file stands alone: an unreadable one or one without certificates is reported and the loop
  // goes on. Neither case sets an exit code here.
  for (const std::string& file : ExpandFileMasks(Args)) {
    TX509CertificatesChain chain;
    try {
      // The extension is compared exactly, so "app.ZARN" is taken for a PEM file and not for a
      // package.
      chain = fs::path(file).extension() == ".zarn" ? LoadCertificatesFromPEMData(PackageCertificateText(file))
                                                    : LoadCertificatesFromPEMFile(file);
    } catch (const std::exception& e) {
      WriteOut(FormatStr(" ERROR loading cert %: %", file, e.what()), ccLightGray);
      continue;
    }
    if (chain.empty()) {
      WriteOut(FormatStr("No certificate in %", file), ccLightGray);
      continue;
    }
    for (const IX509CertificatePtr& cert : chain) {
      // Certificates parsed from package text may carry no file name. The argument is filled in so
      // that certificate_path is not empty.
      if (cert->GetFileName().empty()) cert->SetFileName(file);
      Json doc = {{"filename", file}};
      // This document is new and holds only "filename", so false here can only mean that the
      // certificate has no X509 handle. Such an entry is left out of the result.
      if (!CertificateToJson(doc, *cert)) continue;
      // The array is made with the first record and extended after that. When no certificate was
      // read, Result is left as it was.
      if (!Result.contains("result") || !Result["result"].is_array()) Result["result"] = Json::array();
      Result["result"].push_back(std::move(doc));
    }
  }
}

// Reports by return value: the exceptions thrown inside are caught by its own handler, which
// prints them and returns false.
bool PZarnGet::CheckPersonalCertificateIsCodeSigning(const std::string& certPath, const std::string& password) {
  try {
    TX509CertificatePtr cert = TX509Certificate::CreateFromFile(certPath);
    Json doc = Json::object();
    CertificateToJson(doc, *cert);
    // Stored before the two checks, so the caller's result shows which certificate was examined
    // even when it fails.
    Result["result"] = std::move(doc);
    if (!cert->IsCodeSigning())
      throw Exception(FormatStr("ERROR Personal Certificate is not a code signing certificate: %", certPath));
    std::string keyFile;
    // Runs only for a code-signing certificate. On success it leaves the matching key's path in
    // keyFile for the message.
    if (!FindPrivateKeyFile(certPath, password, keyFile))
      throw Exception(FormatStr("ERROR No matching private key found with supplied password for : %", certPath));
    Print("OK cert is codeSigning and found a matching private key path: " + keyFile);
    return true;
  } catch (const std::exception& e) {
    Print(std::string("ERROR CheckPersonalCertificateIsCodeSigning: ") + e.what());
    return false;
  }
}

// ---- check-exe -------------------------------------------------------------------------

Json PZarnGet::DoCheckExe(const std::string& fileName) {
  // Code 0 is the only success; signer and thumbprint are used in that case alone. The returned
  // document always has "code", with either "error" or the two "signed_by" members beside it. The
  // caller places it in the result.
  std::string signer, thumbprint;
  const uint64_t code = CheckExeSigningCertificate(fileName, signer, thumbprint);
  Json doc = {{"code", code}};
  if (code != 0) {
    doc["error"] = WinErrorCodeText(code);
    PrintColorFmt("%: %", {fileName, doc["error"].get<std::string>()}, ccLightRed);
    SetExitCode(ecErrorCheckingExecutableSignature);
  } else {
    doc["signed_by"] = signer;
    doc["signed_by_sha1"] = thumbprint;
    PrintColorFmt("%: %. Signed by:% (sha1 %)", {fileName, "OK", signer, thumbprint}, ccGreen);
  }
  return doc;
}

// ---- check-json, sign-json ---------------------------------------------------------------

void PZarnGet::DoCheckJson(const std::string& fileName, bool allowExpiredCertificates) {
  if (!IsFile(fileName)) throw Exception(FormatStr("File % does not exists", fileName));
  WriteOut(FormatStr("Checking %", fileName), ccLightGray);
  std::error_code ec;
  // A failure to read the size is kept in ec and reported below as an improper JSON file.
  const uintmax_t size = fs::file_size(fileName, ec);
  // An array is checked element by element while it is read, never held whole; the
  // verdicts wait for the end of the text, since refused text reports nothing else.
  struct Verdict {
    std::string reason;
    bool ok;
  };
  std::vector<Verdict> verdicts;
  std::shared_ptr<IZarnSignatureChecker> checker;
  std::string failure;
  bool failed = false;
  // Called by the reader for each array element. The first exception sets failed, after which
  // elements are skipped while the reading continues: only the end of the text tells whether the
  // file is proper JSON at all.
  auto check = [&](Json&& item) {
    if (failed) return;
    try {
      // Created with the first element and shared by the rest. Being inside the try, a failure to
      // create it is recorded like a failed check and does not escape through the reader.
      if (!checker) checker = GetSignatureChecker();
      std::string reason;
      const bool ok = checker->VerifyJson(item, reason, 0, nullptr, allowExpiredCertificates);
      // Each element adds exactly one verdict until a failure, so a position in verdicts equals
      // the position in the array.
      verdicts.push_back({std::move(reason), ok});
    } catch (const std::exception& e) {
      failed = true;
      failure = e.what();
    }
  };
  bool isArray = false;
  Json doc;
  // The order matters: the short circuit keeps a file of unknown or excessive size from being
  // loaded. For text that is not an array, the value arrives in doc and isArray stays false.
  if (ec || size > kJsonMaxBytes ||
      !ReadGuardedJsonElements<Json>(FileToString(fileName), check, isArray, doc)) {
    WriteOut(FormatStr("ERROR: % is not a proper json file", fileName), ccLightGray);
    SetExitCode(ecInvalidJsonFile);
    return;
  }
  try {
    if (isArray) {
      // Reached without a checker for an empty array, where check never ran. Creating one here
      // reports an unusable checker in that case too, instead of passing silently.
      if (!failed && !checker) checker = GetSignatureChecker();
      if (!Result.contains("result") || !Result["result"].is_array()) Result["result"] = Json::array();
      Json& records = Result["result"];
      for (size_t i = 0; i < verdicts.size(); ++i) {
        const Verdict& v = verdicts[i];
        if (v.ok) {
          WriteOut(FormatStr("Item %: OK: %", i, v.reason), ccGreen);
        } else {
          WriteOut(FormatStr("Item %: ERROR: %", i, v.reason), ccLightRed);
          SetExitCode(ecVerifyJsonSignatureFailed);
        }
        records.push_back(ItemRecord(i, v.reason, v.ok));
      }
      // Comes after the verdicts gathered before the failure. If the third element throws, items 0
      // and 1 are printed and recorded, then the catch below prints the error.
      if (failed) throw Exception(failure);
      return;
    }
    checker = GetSignatureChecker();
    std::string reason;
    const bool ok = checker->VerifyJson(doc, reason, 0, nullptr, allowExpiredCertificates);
    if (ok) {
      WriteOut(reason, ccGreen);
    } else {
      WriteOut("ERROR: " + reason, ccLightGray);
      SetExitCode(ecVerifyJsonSignatureFailed);
    }
    // A single document gives one object with "msg" and "result", where an array gives a list of
    // records with "item" as well. Readers of the result must expect both shapes.
    Result["result"] = Json{{"msg", reason}, {"result", ok}};
  } catch (const std::exception& e) {
    WriteOut(FormatStr("ERROR : %", e.what()), ccLightRed);
    SetExitCode(ecInvalidJsonFile);
  }
}

void PZarnGet::DoSignJson(const std::string& fileName) {
  if (!IsFile(fileName)) throw Exception(FormatStr("File % does not exists", fileName));
  WriteOut(FormatStr("Signing % with certificate % and key", fileName, ZarnSettings().ZarnPersonalCertificatePath),
           ccLightGray);
  // The whole document is held in memory, unlike in DoCheckJson, because it is changed in place
  // and written back.
  std::optional<Json> doc = ReadJsonFile(fileName);
  if (!doc) {
    WriteOut(FormatStr("ERROR: % is not a proper json file", fileName), ccLightGray);
    SetExitCode(ecInvalidJsonFile);
    return;
  }
  // Saved through a temporary file and a rename: a crash or a full disk keeps the old text.
  auto save = [&] { WriteFileAtomic(fileName, DumpJson(*doc, 2) + "\n"); };
  try {
    if (doc->is_array()) {
      if (!Result.contains("result") || !Result["result"].is_array()) Result["result"] = Json::array();
      for (size_t i = 0; i < doc->size(); ++i) {
        // A reference, so that the signature lands inside doc, which save writes out.
        Json& item = (*doc)[i];
        try {
          // The signer is fetched inside the inner try, so a failure to get one is recorded
          // against every item and does not end the loop.
          GetSigner()->SignJson(item);
          std::string msg = FormatStr("Signed by:% on:%", MemberText(item, "signer"), MemberText(item, "signature_date"));
          WriteOut(FormatStr("Item %: OK: %", i, msg), ccGreen);
          Result["result"].push_back(ItemRecord(i, msg, true));
        } catch (const std::exception& e) {
          WriteOut(FormatStr("Item %: ERROR: %", i, e.what()), ccLightRed);
          SetExitCode(ecSignJsonFailed);
          Result["result"].push_back(ItemRecord(i, e.what(), false));
        }
      }
      // The array is written even when some items failed, so the successful signatures are kept. A
      // failed write is caught below, after the items were already reported as signed.
      save();
      return;
    }
    try {
      GetSigner()->SignJson(*doc);
    } catch (const std::exception& e) {
      WriteOut(FormatStr("ERROR: %", e.what()), ccLightRed);
      SetExitCode(ecSignJsonFailed);
      Result["result"] = Json{{"msg", e.what()}, {"result", false}};
      // Returns before save, so a single document that could not be signed leaves the file
      // untouched.
      return;
    }
    // Saved before the message, so success is reported only once the signed text has been written.
    save();
    std::string msg = FormatStr("Signed by:% on:%", MemberText(*doc, "signer"), MemberText(*doc, "signature_date"));
    WriteOut(msg, ccGreen);
    Result["result"] = Json{{"msg", msg}, {"result", true}};
  } catch (const std::exception& e) {
    WriteOut(FormatStr("ERROR : %", e.what()), ccLightRed);
    SetExitCode(ecInvalidJsonFile);
  }
}

}  // namespace zarn
