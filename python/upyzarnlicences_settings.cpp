// zarnlicences: the installation base directory, the agent configuration file and
// settings, and the JSON agent configurations of conf.d.
#include <openssl/evp.h>

#include <string>

#include "core/format_str.h"
#include "core/json_config.h"
#include "core/json_utils.h"
#include "core/zarn_settings.h"
#include "core/zarncommon.h"
#include "platform/file_system.h"
#include "python/uPyConverter.h"
#include "python/uPythonClass.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// Reads and switches the process-wide base directory, ini file and settings, and selects, checks
// and hands on JSON configurations given by a script. The setters test the path before they change
// anything, so a rejected argument leaves the previous value in force. The configuration functions
// refuse empty data first, then parse it, and call the native routine only once the checks have
// passed. The digest helper serves the optional hash check made before a configuration is applied.
std::string Sha256Hex(const std::string& text) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // EVP_Digest returns 1 on success and sets len to the bytes written, 32 for SHA-256, so the
  // result has 64 digits.
  if (EVP_Digest(text.data(), text.size(), hash, &len, EVP_sha256(), nullptr) != 1)
    throw Exception("Unable to compute a SHA-256 digest");
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xa7 gives "a" and then "7".
    out += kHex[hash[i] >> 4];
    out += kHex[hash[i] & 15];
  }
  return out;
}

PPyObject List(const TStringArray& items) {
  // A null list means that a Python error is already set, so the exception only carries control
  // out and adds no message.
  PPyObject o = StringArrayToPyList(items);
  if (!o) throw EPyErrorPending();
  return o;
}

// install_json_config raises ValueError for every failure.
[[noreturn]] void RaiseValueError(const std::string& message) {
  SetPyErrorFromNative({TPyErrorPolicy::Style::MessageOnly, "", Py().PyExc_ValueError}, message);
  throw EPyErrorPending();
}

}  // namespace

PPyObject GetZarnBaseDir(PPyObject, PPyObject, PPyObject) { return Str(ZarnBaseDir()); }

PPyObject SetZarnBaseDirFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"adir", nullptr};
  const char* dir = nullptr;
  PyParseArgs(args, kwargs, "s:set_zarn_base_dir(adir: str) -> None", kw, &dir);
  // The s format refuses None, so dir is not null here and its first character can be read.
  if (!*dir) throw Exception("adir can not be empty");
  if (!platform::IsFolder(dir)) throw Exception("adir does not exist");
  SetZarnBaseDir(dir);
  return None();
}

PPyObject GetZarnConfigFilename(PPyObject, PPyObject, PPyObject) { return Str(ZarnIniFilename()); }

PPyObject SetZarnConfigFilename(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"config_filename", nullptr};
  const char* nameArg = nullptr;
  PyParseArgs(args, kwargs, "|s:set_zarn_configfilename(config_filename: str=None) -> str", kw, &nameArg);
  // Without an argument the current ini file is used, so the call then reloads the settings from
  // it.
  const std::string name = nameArg ? nameArg : ZarnIniFilename();
  if (name.empty() || !platform::IsRegularFile(name)) throw Exception("config_filename does not exist");
  SetZarnIniFilename(name);
  TZarnSettings& settings = ZarnSettings();
  // Defaults come before the load, so that a setting the new file leaves out does not keep its
  // value from the previous file.
  settings.SetDefaults();
  settings.LoadFromIniFile(name, "global");
  return Str(name);
}

PPyObject GetZarnSettings(PPyObject, PPyObject, PPyObject) {
  const Json doc = ZarnSettings().AsDocVariant();
  // Settings that do not form a JSON object are reported as None instead of raising.
  if (!doc.is_object()) return None();
  PPyObject o = DocVariantToPyObject(doc, true);
  if (!o) throw EPyErrorPending();
  return o;
}

PPyObject ApplyJsonConfigByConfigName(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"json_config_data", "config_name", "check_hash", "cleanup_config", "ini_filename",
                                   nullptr};
  TPyBuffer data;
  const char* name = nullptr;
  const char* checkHash = nullptr;
  int cleanup = 0;
  const char* ini = nullptr;
  PyParseArgs(args, kwargs,
              "s*|zzpz:apply_json_config_by_config_name(json_config_data: bytes, config_name: str=None, check_hash: "
              "str=None, cleanup_config: bool=False, ini_filename: str=None) -> bool",
              kw, &data, &name, &checkHash, &cleanup, &ini);
  if (data.Size() == 0) throw Exception("Empty json_config_data");
  // The format makes config_name optional, yet it is required here: leaving it out and passing
  // None both end in this exception.
  if (!name) throw Exception("No config_name");
  const auto doc = TryParseJson(data.Str());
  if (!doc || !doc->is_array()) throw Exception("Bad json data. Must be valid json array of dict");
  // Points into doc without a copy, so doc has to stay alive and unchanged while entry is in use.
  const Json* entry = nullptr;
  for (const Json& item : *doc) {
    // Items that are not objects are passed over, not rejected. If two items share the name, the
    // first one wins.
    if (!item.is_object()) continue;
    const auto n = item.find("name");
    if (n != item.end() && n->is_string() && n->get<std::string>() == name) {
      entry = &item;
      break;
    }
  }
  if (!entry) throw Exception(FormatStr("Config name % not found in supplied json data.", name));
  const auto c = entry->find("content");
  // The content must be a JSON string that itself holds JSON text. A missing field, or an object
  // written there directly, counts as empty text.
  const std::string content = c != entry->end() && c->is_string() ? c->get<std::string>() : "";
  // An absent or empty check_hash skips the test. The digest covers the content string as decoded
  // from the outer document, and the comparison is exact, so the expected hash has to be in
  // lower-case hex.
  if (checkHash && *checkHash) {
    const std::string actual = Sha256Hex(content);
    if (actual != checkHash)
      throw Exception(FormatStr("Bad json data. Expected configuration hash: %, actual hash: %", checkHash, actual));
  }
  // The parsed value is dropped: this only proves that the text is JSON before it is handed on as
  // text.
  if (!TryParseJson(content)) throw Exception("Bad json confug data. Must be valid json dict");
  const bool changed = ApplyJsonConfigByName(content, ini ? ini : ZarnIniFilename(), cleanup != 0);
  return Bool(changed);
}

PPyObject InstallJsonConfigCertificatesFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"json_config_data", "config_name", "authorized_certs_dir", nullptr};
  TPyBuffer data;
  const char* name = nullptr;
  const char* folder = nullptr;
  PyParseArgs(args, kwargs,
              "s*|zz:install_json_config_certificates(json_config_data: bytes, config_name: str=None, "
              "authorized_certs_dir: str=None) -> list",
              kw, &data, &name, &folder);
  if (data.Size() == 0) throw Exception("Empty json_config_data");
  if (!name) throw Exception("No config_name");
  auto doc = TryParseJson(data.Str());
  // This function takes one object, whereas apply_json_config_by_config_name takes an array of
  // them.
  if (!doc || !doc->is_object()) throw Exception("Bad json data. Must be valid json dict");
  TStringArray written;
  InstallJsonConfigCertificates(*doc, name, folder ? folder : "", written, false);
  return List(written);
}

PPyObject InstallJsonConfigFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"json_config_data", "config_name", "priority", nullptr};
  TPyBuffer data;
  const char* name = nullptr;
  int priority = -1;
  PyParseArgs(args, kwargs,
              "s*|zi:install_json_config(json_config_data: bytes, config_name: str=None, priority: int=-1) -> str", kw,
              &data, &name, &priority);
  if (data.Size() == 0) RaiseValueError("Empty json_config_data");
  const std::string text = data.Str();
  if (!TryParseJson(text)) RaiseValueError("Bad json config data. Must be valid json dict");
  std::string path;
  // Only the native install is inside the try, so the ValueError raised by the checks above leaves
  // without passing this handler.
  try {
    InstallJsonConfig(text, name ? name : "", priority, path);
  } catch (const std::exception& e) {
    RaiseValueError(e.what());
  }
  return Str(path);
}

PPyObject RemoveJsonConfigFn(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"config_name", nullptr};
  const char* name = nullptr;
  PyParseArgs(args, kwargs, "s:remove_json_config(config_name: str) -> list", kw, &name);
  // Filled by the native call and returned to the script as a list.
  TStringArray removed;
  RemoveJsonConfig(name, removed);
  return List(removed);
}

}  // namespace zarn::zl
