/*
 * Turns a JSON configuration document into files on disk in two ways. InstallJsonConfig stores the
 * whole document in the conf.d folder and its certificates in the public certificate folder;
 * RemoveJsonConfig later derives the certificate names again from the stored document to delete
 * them. ApplyJsonConfigByName instead merges the sections key by key into one ini file. Both ways
 * run InstallJsonConfigCertificates first, so the PEM files are on disk before the document or ini
 * keys that go with them.
 */
#include "core/json_config.h"

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/atomic_file.h"
#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "core/jynlogging.h"
#include "core/names_dates.h"
#include "core/pcre_regex.h"
#include "core/safe_file_name.h"
#include "core/zarn_errors.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace zarn {

namespace {

// These members belong to the document as a whole, so the loops over ini sections skip them and
// none of them becomes a section.
bool IsReserved(const std::string& member) {
  return member == "priority" || member == "name" || member == "certificates" ||
         member == "server_certificates";
}

std::string Lower(std::string s) {
  // std::tolower is undefined for negative values other than EOF, and a plain char above 0x7F may
  // be negative, hence the cast to unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// Tells an on/off verify_cert from one that is a path or a key into server_certificates. " True "
// counts, as blanks and case are ignored; "yes" does not and is looked up as a key.
bool IsBoolWord(const std::string& verifyCert) {
  std::string v = Lower(Trim(verifyCert));
  return v == "0" || v == "1" || v == "true" || v == "false";
}

bool FileExists(const std::string& path) {
  return platform::IsRegularFile(path);
}

void CheckName(const std::string& name) {
  if (!IsSafeFileName(name)) throw Exception(FormatStr("Unsafe config name %", name));
}

std::string CertFolder(const std::string& folder) {
  return folder.empty() ? ZarnSettings().PublicCertsDir : folder;
}

// With configuration "prod" and certificate "ca" the file is "prod-ca.crt", provided SafeFileName
// leaves "ca" as it is. Only the certificate name goes through SafeFileName here, so callers must
// have run CheckName on configName.
std::string SignerCertFile(const std::string& folder, const std::string& configName,
                           const std::string& certName) {
  std::string file = configName.empty() ? SafeFileName(certName + ".crt")
                                        : configName + "-" + SafeFileName(certName) + ".crt";
  return JoinPath({CertFolder(folder), file}, false, kPathDelim);
}

std::string ServerCertFile(const std::string& folder, const std::string& configName,
                           const std::string& key) {
  std::string file = configName.empty() ? SafeFileName(key + ".crt")
                                        : configName + "-" + SafeFileName(key) + ".crt";
  return JoinPath({CertFolder(folder), "server", file}, false, kPathDelim);
}

// Gives an empty string when the key is missing, so callers that must tell missing from empty test
// contains("verify_cert") as well.
std::string VerifyCertOf(const Json& section) {
  auto it = section.find("verify_cert");
  return it == section.end() ? std::string() : JsonText(*it);
}

// Writes a certificate file atomically; logs and raises the given text on failure.
void WriteCertificate(const std::string& path, const std::string& pem, const char* failText) {
  try {
    // The "server" subfolder may not exist before the first server certificate is written, so the
    // parent folders are made here.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFileAtomic(path, pem);
  } catch (const std::exception&) {
    std::string message = FormatStr(failText, path);
    LogMessage(message, LogLevel::ERROR);
    throw EZarnException(message);
  }
}

// The certificate files an installed configuration owns.
TStringArray InstalledCertificateFiles(const Json& doc, const std::string& configName) {
  TStringArray files;
  if (!doc.is_object()) return files;
  if (auto it = doc.find("certificates"); it != doc.end() && it->is_object())
    for (const auto& [certName, pem] : it->items())
      files.push_back(SignerCertFile("", configName, certName));
  for (const auto& [member, section] : doc.items()) {
    if (IsReserved(member) || !section.is_object()) continue;
    std::string verifyCert = VerifyCertOf(section);
    // Files are named from the verify_cert key as stored in the document. This works because
    // InstallJsonConfig saves the document with its original keys and not with the written paths.
    if (section.contains("verify_cert") && !IsBoolWord(verifyCert))
      files.push_back(ServerCertFile("", configName, verifyCert));
  }
  return files;
}

void TouchIniFile() {
  std::string ini = ZarnIniFilename();
  if (FileExists(ini)) FileSetDateUtc(ini, UnixToDateTime(static_cast<double>(platform::CurrentClock().UnixMs()) / 1000.0));
}

// Checks every section, key and text value by the ini write rule, so that a
// hostile configuration is refused before the file changes at all.
void CheckIniInput(const Json& doc) {
  for (const auto& [member, section] : doc.items()) {
    if (IsReserved(member) || !section.is_object()) continue;
    try {
      IniCheckName(member, "section");
      // ApplyJsonConfigByName may write into the "default_" form of a section, so that name has to
      // pass the rule too.
      IniCheckName("default_" + member, "section");
      for (const auto& [key, value] : section.items()) {
        IniCheckName(key, "key");
        if (value.is_string()) IniCheckValue(value.get_ref<const std::string&>());
      }
    } catch (const EZarnException& e) {
      throw Exception(FormatStr("Unsafe JSON config member %: %", member, e.what()));
    }
  }
}

// fmt writes the shortest text that reads back as the same double, so the exact comparison in
// UpdateKey finds an unchanged number equal on the next run.
std::string FloatText(double v) { return fmt::format("{}", v); }

std::optional<double> ReadFloatText(std::string text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  // The second pass is for a decimal comma: "1,5" stops strtod at the comma where the locale uses
  // a point, then is read again as "1.5". Text with no comma gives up after the first pass, and so
  // does not loop on "abc".
  for (int pass = 0; pass < 2; ++pass) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end && *end == '\0') return v;
    auto comma = text.find(',');
    if (comma == std::string::npos) break;
    text[comma] = '.';
  }
  return std::nullopt;
}

// Writes one typed value when it differs from the stored one; true when written.
bool UpdateKey(TJynInifiles& ini, const std::string& section, const std::string& key,
               const Json& value) {
  bool present = ini.ValueExists(section, key);
  if (value.is_null()) {
    if (present) ini.DeleteKey(section, key);
    return false;
  }
  if (present) {
    bool same = false;
    if (value.is_boolean()) {
      // Reading with two opposite defaults shows whether the stored text was usable: if a read
      // falls back to its default, a and b differ and the key is rewritten. The integer case does
      // the same with 0 and 1.
      bool a = ini.ReadBool(section, key, true), b = ini.ReadBool(section, key, false);
      same = a == b && a == value.get<bool>();
    } else if (value.is_number_integer()) {
      int64_t a = ini.ReadInt64(section, key, 0), b = ini.ReadInt64(section, key, 1);
      same = a == b && a == value.get<int64_t>();
    } else if (value.is_number_float()) {
      // Compared as numbers, so a stored "1.50" equals 1.5 and is left as it stands. Text that is
      // no number gives nullopt and is overwritten.
      auto stored = ReadFloatText(ini.ReadString(section, key, ""));
      same = stored && *stored == value.get<double>();
    } else {
      same = ini.ReadString(section, key, "") ==
             (value.is_string() ? value.get<std::string>() : DumpJson(value));
    }
    if (same) return false;
  }
  if (value.is_boolean()) {
    ini.WriteBool(section, key, value.get<bool>());
  } else if (value.is_number_integer()) {
    ini.WriteInteger(section, key, value.get<int64_t>());
  } else if (value.is_number_float()) {
    ini.WriteString(section, key, FloatText(value.get<double>()));
  } else if (value.is_string()) {
    ini.WriteString(section, key, value.get<std::string>());
  } else {
    ini.WriteString(section, key, DumpJson(value));
  }
  return true;
}

void RenameReposync(Json& doc) {
  if (auto it = doc.find("reposync"); it != doc.end()) {
    // The value is copied before erase, which invalidates the iterator. A "repo-sync" member
    // already in the document is replaced.
    Json value = *it;
    doc.erase("reposync");
    doc["repo-sync"] = value;
  }
}

bool BareName(const std::string& name) {
  static const TPcreRegex bare("[A-Za-z_][A-Za-z0-9_-]*");
  return bare.FullMatch(name);
}

void DescribeObject(const Json& obj, int level, std::string& out) {
  // Each member starts with its own line break, so a nested object begins on the line below its
  // name, indented two spaces per level. Names outside the bare pattern, such as "2x", are written
  // as JSON strings.
  for (const auto& [name, value] : obj.items()) {
    out += "\r\n" + std::string(2 * level, ' ');
    out += BareName(name) ? name : DumpJson(Json(name));
    out += ": ";
    if (value.is_object()) {
      DescribeObject(value, level + 1, out);
    } else {
      out += DumpJson(value);
    }
  }
}

}  // namespace

std::string JsonConfigPath(const std::string& name, const std::string& folder) {
  return JoinPath({folder.empty() ? ZarnSettings().ConfDDir : folder, SafeFileName(name + ".json")},
                  false, kPathDelim);
}

bool ParseConfigFileName(const std::string& fileName, std::string& name, std::string& hash) {
  name.clear();
  hash.clear();
  std::string base = fileName;
  if (auto slash = base.find_last_of("/\\"); slash != std::string::npos) base = base.substr(slash + 1);
  if (auto dot = base.rfind('.'); dot != std::string::npos) base = base.substr(0, dot);
  if (base.empty()) return false;
  auto parts = StrSplit(base, "_", false, -1);
  // "prod_" followed by 64 hex digits gives name "prod" and that hash. The outputs are filled
  // before the digits are checked, so they mean nothing when the result is false.
  if (parts.size() >= 2 && parts.back().size() == 64) {
    hash = parts.back();
    name = parts[parts.size() - 2];
    for (char c : hash)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return IsSafeFileName(name);
  }
  name = parts.empty() ? base : parts.back();
  return IsSafeFileName(name);
}

void InstallJsonConfigCertificates(Json& doc, const std::string& configName,
                                   const std::string& folder, TStringArray& written,
                                   bool updateVerifyCert) {
  written.clear();
  // configName goes into the certificate file names unaltered, so it is checked before the first
  // path is built.
  CheckName(configName);
  if (!doc.is_object()) return;
  if (auto it = doc.find("certificates"); it != doc.end() && it->is_object()) {
    for (const auto& [certName, pem] : it->items()) {
      std::string path = SignerCertFile(folder, configName, certName);
      WriteCertificate(path, JsonText(pem), "Unable to write signer certificate %");
      written.push_back(path);
    }
  }
  const Json* serverCerts = nullptr;
  if (auto it = doc.find("server_certificates"); it != doc.end() && it->is_object())
    serverCerts = &*it;
  std::string serverFolder = JoinPath({CertFolder(folder), "server"}, false, kPathDelim);
  for (auto& [member, section] : doc.items()) {
    if (IsReserved(member) || !section.is_object() || section.empty() ||
        !section.contains("verify_cert"))
      continue;
    std::string verifyCert = VerifyCertOf(section);
    // An on/off word needs no file, and a value that already names an existing file is used as it
    // is, without a lookup in server_certificates.
    if (IsBoolWord(verifyCert) || FileExists(verifyCert)) continue;
    const Json* pem = nullptr;
    // An empty PEM text counts as a missing one, so no empty certificate file is written.
    if (serverCerts)
      if (auto p = serverCerts->find(verifyCert); p != serverCerts->end() && !JsonText(*p).empty())
        pem = &*p;
    if (!pem) {
      LogMessage(FormatStr("Erroneous JSON config %: Ignoring bad server verify_cert key %", member,
                           verifyCert),
                 LogLevel::ERROR);
      // Dropping the key keeps a name with no certificate behind it out of the ini file. Without
      // updateVerifyCert the document is left unchanged and the problem is only logged.
      if (updateVerifyCert) section.erase("verify_cert");
      continue;
    }
    // Only a path already inside the server folder is kept; anything else (".."
    // included) gets our own file name, so a configuration never picks the place.
    std::string dir = std::filesystem::path(verifyCert).parent_path().string();
    std::string target = dir == serverFolder ? verifyCert : ServerCertFile(folder, configName, verifyCert);
    WriteCertificate(target, JsonText(*pem), "Unable to write server certificate %");
    written.push_back(target);
    if (updateVerifyCert && target != verifyCert) section["verify_cert"] = target;
  }
}

void InstallJsonConfig(const std::string& jsonText, const std::string& name, int priority,
                       std::string& path) {
  path.clear();
  CheckName(name);
  auto parsed = TryParseJson(jsonText);
  if (!parsed || !parsed->is_object()) return;
  Json doc = std::move(*parsed);
  std::string configName = name;
  // The caller's name wins over the one in the document. The latter has not been checked yet,
  // hence the second CheckName below.
  if (configName.empty() && doc.contains("name")) configName = JsonText(doc["name"]);
  if (configName.empty()) return;
  CheckName(configName);
  RenameReposync(doc);
  // A priority of 0 or more replaces the document's own; a negative one keeps it. If there is
  // none, 0 is filled in, except for "default", which is stored without a priority.
  if (priority >= 0) {
    doc["priority"] = priority;
  } else if (configName != "default" && !doc.contains("priority")) {
    doc["priority"] = 0;
  }

  // The old installation stays in force until the new one is fully written.
  std::string target = JsonConfigPath(configName);
  TStringArray oldFiles;
  // The old document must be read before WriteFileAtomic replaces it, since it is the only record
  // of which certificate files the previous installation had.
  if (FileExists(target))
    if (auto old = TryParseJson(FileToString(target))) oldFiles = InstalledCertificateFiles(*old, configName);

  TStringArray written;
  InstallJsonConfigCertificates(doc, configName, "", written, false);
  try {
    std::filesystem::create_directories(std::filesystem::path(target).parent_path());
    WriteFileAtomic(target, DumpJson(doc));
  } catch (const std::exception&) {
    std::string message = FormatStr("Unable to json config write file to %", target);
    LogMessage(message, LogLevel::ERROR);
    throw EZarnException(message);
  }
  // Only files the new installation did not write again are removed. If "ca" is in both versions
  // and "old" just in the previous one, the file for "ca" stays and the one for "old" goes.
  for (const auto& f : oldFiles) {
    if (std::find(written.begin(), written.end(), f) == written.end()) platform::RemoveFile(f);
  }
  path = target;
  TouchIniFile();
}

void RemoveJsonConfig(const std::string& name, TStringArray& removed) {
  removed.clear();
  CheckName(name);
  std::string path = JsonConfigPath(name);
  if (FileExists(path)) {
    // Read before the file is deleted, because the certificate names come from its content. A
    // document that does not parse is still deleted, but yields no certificate names.
    auto doc = TryParseJson(FileToString(path));
    if (platform::RemoveFile(path)) removed.push_back(path);
    if (doc)
      for (const auto& f : InstalledCertificateFiles(*doc, name))
        if (FileExists(f) && platform::RemoveFile(f)) removed.push_back(f);
  }
  TouchIniFile();
}

bool ApplyJsonConfigByName(const std::string& jsonText, const std::string& iniFile, bool reset) {
  if (iniFile.empty()) return false;
  auto parsed = TryParseJson(jsonText);
  if (!parsed || !parsed->is_object()) return false;
  Json doc = std::move(*parsed);
  RenameReposync(doc);
  // Runs after the rename, so the final section names are checked, and before the reset, so a
  // refused document leaves certificates and ini file untouched.
  CheckIniInput(doc);

  bool changed = false;
  // Old certificates must go before the new ones are written, or this loop would delete those as
  // well. It does not descend into subfolders, so the "server" folder is left alone. The error
  // code turns a folder that cannot be opened into an empty loop.
  if (reset) {
    std::error_code ec;
    std::string certs = ZarnSettings().PublicCertsDir;
    for (const auto& entry : std::filesystem::directory_iterator(certs, ec)) {
      // A link is removed, never followed.
      if (entry.path().extension() == ".crt" && !entry.is_directory(ec) &&
          platform::RemoveFile(entry.path().string()))
        changed = true;
    }
  }
  TStringArray written;
  // The empty name gives file names without a prefix. This has to precede the key loop below,
  // which copies the verify_cert paths set here into the ini file.
  InstallJsonConfigCertificates(doc, "", "", written, true);

  TJynInifiles ini(iniFile);
  // Every key in one load and one save: a save per key made many keys quadratic.
  TIniUpdate update(ini);
  if (reset) {
    for (const auto& [member, section] : doc.items()) {
      if (IsReserved(member)) continue;
      // Both forms are erased, so after a reset the keys of "global" go to [global] even where
      // [default_global] existed before.
      for (const std::string& s : {member, "default_" + member}) {
        if (ini.SectionExists(s)) {
          ini.EraseSection(s);
          changed = true;
        }
      }
    }
  }
  for (const auto& [member, section] : doc.items()) {
    if (IsReserved(member) || !section.is_object()) continue;
    // Without a reset, an existing "default_" section receives the keys in place of the plain one.
    std::string target = ini.SectionExists("default_" + member) ? "default_" + member : member;
    for (const auto& [key, value] : section.items())
      if (UpdateKey(ini, target, key, value)) changed = true;
  }
  // Not tied to changed, because UpdateKey returns false for a key it deleted and that deletion
  // must still be saved.
  update.Commit();
  return changed;
}

std::string DescribeJsonConfig(const std::string& jsonText) {
  Json doc;
  try {
    doc = ParseJson(jsonText);
  } catch (const EJsonParseError& e) {
    return std::string("ERROR: Bad json: ") + e.what();
  }
  if (!doc.is_object()) return JsonText(doc) + "\r\n";
  for (const char* member : {"certificates", "server_certificates"}) {
    if (auto it = doc.find(member); it != doc.end()) {
      // Certificates are reduced to their names, so the PEM texts stay out of the description.
      // Anything but an object becomes an empty list.
      Json names = Json::array();
      if (it->is_object())
        for (const auto& [k, v] : it->items()) names.push_back(k);
      *it = names;
    }
  }
  std::string out;
  for (const auto& [name, value] : doc.items()) {
    std::string text;
    if (value.is_array()) {
      text = DumpJson(value);
      // Removes the enclosing brackets: ["ca"] is shown as "ca" with its quotes, and an empty
      // array as nothing.
      text = text.substr(1, text.size() - 2);
    } else if (value.is_object()) {
      DescribeObject(value, 1, text);
    } else {
      text = JsonText(value);
    }
    out += name + ": " + text + "\r\n";
  }
  return out;
}

}  // namespace zarn
