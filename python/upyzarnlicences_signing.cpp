// zarnlicences: signed JSON documents, package signing, executable signatures and
// PE version properties.
#include <openssl/crypto.h>

#include <filesystem>
#include <system_error>

#include "cli/po_reader.h"
#include "cli/resource_strings.h"
#include "core/json_config.h"
#include "core/json_utils.h"
#include "core/names_dates.h"
#include "core/zarnutils.h"
#include "crypto/authenticode.h"
#include "crypto/exe_stuffing.h"
#include "crypto/uzarncrypto.h"
#include "crypto/uzarnsigner.h"
#include "packages/uzarnpackage.h"
#include "platform/pe_image.h"
#include "python/uPyConverter.h"
#include "python/upyzarnlicences.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

namespace fs = std::filesystem;

// Wipes a native copy of a secret at the end of the call.
struct TWiped {
  std::string text;
  // Runs on every way out of the scope, exceptions included. OPENSSL_cleanse is used because a
  // plain memset on memory about to be freed may be optimised away.
  ~TWiped() {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// A key that only the given password opens: no prompt from a script.
IPrivateKeyPtr ReadKey(const std::string& pem, const std::string& password, int kind) {
  try {
    auto key = TRSAPrivateKey::Create(pem, "", kind);
    key->SetPasswordCallback([](const std::string&, std::string&) { return false; });
    key->SetPassword(password);
    // A null key and an exception both end in nullptr, so callers cannot tell a wrong password
    // from text that holds no usable key.
    if (key->GetPKey()) return key;
  } catch (const std::exception&) {
  }
  return nullptr;
}

// The object the text holds; "Bad JSON data" for anything else.
Json ParseDocument(const std::string& text) {
  std::optional<Json> doc = TryParseJson(text);
  if (!doc || !doc->is_object()) throw Exception("Bad JSON data");
  // Moves the document out of the optional, which saves a deep copy.
  return std::move(*doc);
}

// Maps the machine number of a PE header to a word. Three 32-bit ARM values share "arm", and a
// number not listed gives "unknown" instead of an error.
std::string MachineWord(uint16_t machine) {
  switch (machine) {
    case 0x014c: return "x86";
    case 0x8664: return "x64";
    case 0x01c0:
    case 0x01c2:
    case 0x01c4: return "arm";
    case 0xaa64: return "arm64";
    default: return "unknown";
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  // Equal text settles it without touching the disk. The second test catches two spellings of one
  // file, such as "key.pem" and "./key.pem". With the error code overload a missing file gives
  // false and does not throw.
  return a == b || fs::equivalent(a, b, ec);
}

}  // namespace

PPyObject SignJsonData(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"json_data", "key_pem", "key_pwd", "cert_pem", "include_signer_certificates",
                                   "signature_date", "join_signed_attributes", nullptr};
  TPyBuffer json, keyPem, certPem;
  const char* password = nullptr;
  const char* date = nullptr;
  int withCertificates = 1, joined = 0;
  PyParseArgs(args, kwargs,
              "s*s*|zs*pzp:sign_json_data(json_data: bytes, key_pem: bytes, key_pwd: str=None, cert_pem: bytes, "
              "include_signer_certificates: bool=True, signature_date: str=None, join_signed_attributes: bool=False) "
              "-> str",
              kw, &json, &keyPem, &password, &certPem, &withCertificates, &date, &joined);
  Json doc = ParseDocument(json.Str());
  // The key text and the password are copied into wiped holders, since both are secrets that would
  // otherwise linger in freed memory.
  TWiped pem{keyPem.Str()}, pass{password ? password : ""};
  // The same text is tried as two kinds in turn, the second only when the first opens no key.
  IPrivateKeyPtr key = ReadKey(pem.text, pass.text, ckCertificateWithKey);
  if (!key) key = ReadKey(pem.text, pass.text, ckPrivateKey);
  TX509CertificatesChain chain = LoadCertificatesFromPEMData(certPem.Str());
  auto signer = TZarnSigner::Create(key, chain);
  const std::string dateText = date ? date : "";
  // An absent date and an empty one are both passed on as 0.
  const TDateTime when = dateText.empty() ? 0 : IsoStrToDateTime(dateText);
  // The document is signed in place, so the dump below contains what the signer added to it.
  signer->SignJson(doc, nullptr, joined != 0, when, withCertificates != 0);
  return Str(DumpJson(doc));
}

PPyObject VerifyJsonData(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"jsondata", "certpem", nullptr};
  TPyBuffer json, certPem;
  // The keyword dictionary is not handed on, so both arguments have to be positional.
  PyParseArgs(args, nullptr, "s*s*:verify_json_data(jsondata: bytes, certpem: bytes) -> bool", kw, &json, &certPem);
  Json doc = ParseDocument(json.Str());
  std::string reason;
  // The result is never False: a failed check raises with the checker's reason, and True is the
  // only value returned.
  if (!TZarnSignatureChecker::CreateFromPEM(certPem.Str())->VerifyJson(doc, reason))
    throw Exception("Error in verify_json_data: " + reason);
  return Bool(true);
}

PPyObject SignPackage(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"package_filename", "certificate_path", "private_key_path", "keypassword",
                                   "keep_signature_date", "excludes_full", "excludes", nullptr};
  const char *package = nullptr, *certPath = nullptr, *keyPath = nullptr, *password = nullptr;
  int keepDate = 0;
  PPyObject excludesFull = nullptr, excludes = nullptr;
  PyParseArgs(args, kwargs,
              "ssss|pOO:sign_package(package_filename: str, certificate_path: str, private_key_path: str, "
              "keypassword: str, keep_signature_date: bool=False, excludes_full: list=None, excludes: list=None) -> str",
              kw, &package, &certPath, &keyPath, &password, &keepDate, &excludesFull, &excludes);
  // The s format refuses None for the password, so the pointer is not null when the string is
  // built from it.
  TWiped pass{password};
  const TStringArray excludedNames = StringArrayFromPy(excludesFull);
  const TStringArray excludedMasks = StringArrayFromPy(excludes);

  IZarnPackagePtr entry = TZarnPackage::Create("", "", "");
  // The package is loaded before any key is read, so an unreadable package is reported ahead of a
  // key problem.
  entry->LoadControl(package);

  const std::string certFile = certPath, keyFile = keyPath;
  std::error_code ec;
  // A certificate path that is not a regular file gives empty data here and an empty chain later,
  // not an exception at this point.
  const std::string certData = fs::is_regular_file(certFile, ec) ? FileToString(certFile) : "";
  // One file for both roles is used whole. With separate files the first PEM block of the
  // certificate file is put in front of the key text, so that ReadKey gets both in a single text,
  // as the ckCertificateWithKey kind below expects.
  TWiped material{SameFile(certFile, keyFile) ? certData : FirstPemBlock(certData) + FileToString(keyFile)};
  IPrivateKeyPtr key = ReadKey(material.text, pass.text, ckCertificateWithKey);
  if (!key) throw EZarnBadKeyPassword(ResStr(rs::UnableToReadKeyData));

  TX509CertificatesChain chain;
  if (!certData.empty()) {
    // The format is judged by content, not by file extension. A BEGIN marker with an END marker
    // after it means PEM; anything else is opened as PKCS#12 with the password given for the key.
    const size_t begin = certData.find("-----BEGIN");
    if (begin != std::string::npos && certData.find("-----END", begin) != std::string::npos)
      chain = ChainLoadFromFile(certFile);
    else
      chain = LoadCertificatesFromPKCS12(certData, pass.text);
  }
  auto signer = TZarnSigner::Create(key, chain);
  // An absent and an empty excludes_full look the same to the package: both arrive as a null
  // pointer.
  return Str(entry->SignPackage(*signer, keepDate != 0, excludedNames.empty() ? nullptr : &excludedNames,
                                excludedMasks));
}

PPyObject CheckExeSigningCertificateFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"exe_filename", nullptr};
  const char* file = nullptr;
  PyParseArgs(args, kwargs, "s:check_exe_signing_certificate(exe_filename: str) -> tuple", kw, &file);
  std::string signer, thumbprint;
  // Zero means success. Any other code is raised under its Windows name, so signer and thumbprint
  // reach the script only for a signature that passed.
  const uint64_t code = CheckExeSigningCertificate(file, signer, thumbprint);
  if (code != 0) throw Exception(WinErrorCodeName(code));
  return VarRecsToPyTuple({signer, thumbprint});
}

namespace {

// The stuffed text of a file, unescaped; "" when it carries none.
std::string StuffOf(const std::string& file) {
  try {
    // A file without stuffing and one whose stuffing is empty give the same empty string, so
    // callers cannot tell them apart.
    std::optional<std::string> stuff = ReadExeStuff(file);
    return stuff ? UnescapeStuff(*stuff) : std::string();
  } catch (const std::exception& e) {
    throw Exception(std::string("Error getting stuff from exe: ") + e.what());
  }
}

}  // namespace

PPyObject StuffExeCertificate(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"filename", "stuffed_filename", "data", nullptr};
  TPyBuffer source, target, data;
  PyParseArgs(args, nullptr,
              "s*s*s*:stuff_exe_certificate(filename: str, stuffed_filename: str, data: bytes) -> bool", kw,
              &source, &target, &data);
  const std::string targetName = target.Str();
  try {
    // Written escaped, so that any bytes come back; a failure leaves no file behind
    // and never removes one that was there before.
    StuffExeFile(source.Str(), targetName, EscapeStuff(data.Str()));
    std::error_code ec;
    // Both tests are needed: on failure file_size returns the largest value, not 0, and only ec
    // shows it. The exception is thrown inside the try, so its text also gets the "Error stuffing
    // exe: " prefix.
    if (fs::file_size(targetName, ec) == 0 || ec)
      throw Exception("Target file is empty. Something went wrong. Perhaps the source file is not signed.");
  } catch (const std::exception& e) {
    throw Exception(std::string("Error stuffing exe: ") + e.what());
  }
  return Bool(true);
}

PPyObject GetExeCertificateStuff(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"exefilename", nullptr};
  TPyBuffer file;
  PyParseArgs(args, nullptr, "s*:get_exe_certificate_stuff(exefilename: str) -> bytes", kw, &file);
  // Returned as bytes because the stuffed data need not be valid text.
  return Bytes(StuffOf(file.Str()));
}

PPyObject GetExeConfigDescriptions(PPyObject, PPyObject args, PPyObject) {
  static const char* const kw[] = {"exefilename", nullptr};
  TPyBuffer file;
  PyParseArgs(args, nullptr, "s*:get_exe_config_descriptions(exefilename: str) -> list", kw, &file);
  TStringArray out;
  // Stuffing that is missing, is not JSON or is not an array gives an empty list. A failure while
  // reading the file still raises, from StuffOf.
  std::optional<Json> doc = TryParseJson(StuffOf(file.Str()));
  // A string item is described as it stands; an item of another type is first dumped to JSON text.
  if (doc && doc->is_array())
    for (const Json& item : *doc) out.push_back(DescribeJsonConfig(item.is_string() ? item.get<std::string>() : DumpJson(item)));
  return Utf8ArrayToPyList(out);
}

PPyObject CheckMsiSignatureFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"msi_filename", nullptr};
  const char* file = nullptr;
  PyParseArgs(args, kwargs, "s:check_msi_signature(msi_filename: str) -> tuple", kw, &file);
  std::string signer, thumbprint;
  const uint64_t code = CheckMsiSignature(file, signer, thumbprint);
  // The prefix names the failing step, and the code is given as text here, where the check for
  // executables gives its name.
  if (code != 0) throw Exception("MsiVerify: " + WinErrorCodeText(code));
  return VarRecsToPyTuple({signer, thumbprint});
}

PPyObject GetPeFileProperties(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"exe_filename", nullptr};
  const char* file = nullptr;
  PyParseArgs(args, kwargs, "s:get_pefile_properties(exe_filename: str) -> dict", kw, &file);
  platform::PEImage image = platform::PEImage::Open(file);
  // A file that cannot be read as a PE image gives None, as does an image without a fixed version
  // block below, so callers must test for None before using the dict.
  if (!image.Ok()) return None();
  std::optional<platform::PEFileVersion> version = image.FixedFileVersion();
  if (!version) return None();
  const auto& v = *version;
  TPyArgs pairs = {"FullFileName", std::string(file),
                   "FileSize", static_cast<int64_t>(image.FileSize()),
                   "FileVersionNum", StrJoin(".", {std::to_string(v[0]), std::to_string(v[1]), std::to_string(v[2]),
                                                   std::to_string(v[3])}),
                   "IsWin64", image.Is64(),
                   "Arch", MachineWord(image.Machine())};
  // The file's own version strings follow the fixed entries, under whatever names the file gives
  // them.
  for (const auto& [name, value] : image.VersionStrings()) {
    pairs.push_back(name);
    pairs.push_back(value);
  }
  return VarRecsToPyDict(pairs);
}

}  // namespace zarn::zl
