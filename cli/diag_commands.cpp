// Version, configuration file, DNS, port and file hash words.
#include "cli/zarnget.h"

#include <openssl/crypto.h>

#include <cctype>
#include <filesystem>
#include <system_error>

#include "cli/command_line.h"
#include "connections/uZarnNotifications.h"
#include "core/host_utils.h"
#include "core/names_dates.h"
#include "core/zarncommon.h"
#include "core/zarnutils.h"
#include "packages/uzarnpackage.h"
#include "platform/linked_libraries.h"
#include "platform/machine_id.h"
#include "platform/process_info.h"
#include "platform/shell_open.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// Reports on the installation and its surroundings: component versions, the configuration file,
// DNS records, whether a TCP port answers and whether files match their hashes. Most commands
// print lines for a person and also store values in Result for structured output, with problems
// signalled through the exit code. For file hashes, DoCheckFileHash decides per file what is
// expected, and ComputedHash chooses the algorithm from that before reading the file.
std::string FirstWord(const std::string& text) { return text.substr(0, text.find(' ')); }

// The three lengths are those of MD5, SHA-1 and SHA-256 in hex. ComputedHash picks its algorithm
// by length alone, so a new digest type has to be added in both places.
bool IsHexDigest(const std::string& s) {
  if (s.size() != 32 && s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The inner cast keeps bytes above 127 from reaching tolower as negative values, for which it is
// undefined.
std::string LowerAscii(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The digest by the expected hash's length first, then by the hash type; else the
// three digests, which come from one read of the file.
std::string ComputedHash(const std::string& file, const std::string& expected,
                         const std::string& hashType, IProgressNotification* progress) {
  // Stays at -1 when neither the expected hash nor the type names an algorithm, which selects the
  // three-digest form. The expected hash is looked at first: 32 hex digits give MD5 even if the
  // type says "sha256".
  int algorithm = -1;
  if (IsHexDigest(expected)) {
    algorithm = expected.size() == 40 ? hfSha1 : expected.size() == 32 ? hfMd5 : hfSha256;
  } else if (hashType == "sha1") {
    algorithm = hfSha1;
  } else if (hashType == "md5") {
    algorithm = hfMd5;
  } else if (hashType == "sha256") {
    algorithm = hfSha256;
  }
  std::vector<std::string> digests =
      algorithm >= 0 ? HashFileDigests(file, {algorithm}, progress)
                     : HashFileDigests(file, {hfMd5, hfSha1, hfSha256}, progress);
  // An empty first digest is how an unreadable file shows up; raising here ends the whole command,
  // not just this file.
  if (digests[0].empty()) throw Exception(FormatStr("Unable to read file %", file));
  if (algorithm >= 0) return digests[0];
  return FormatStr("md5: %  sha1: %  sha256: %", digests[0], digests[1], digests[2]);
}

}  // namespace

void PZarnGet::DoVersion() {
  // Works on a reference into Result, so entries already stored there are kept; anything that is
  // not an object is replaced first.
  Json& result = Result["result"];
  if (!result.is_object()) result = Json::object();
  const std::string exe = platform::ExecutablePath();
  const std::string version = GetFileVersion();
  PrintFmt("%: %", {fs::path(exe).filename().string(), version});
  result[platform::ApplicationName()] = {{"path", exe}, {"version", version}};

  const std::string build = platform::BuildVersionText();
  PrintFmt("%: %", {"build_version", build});
  result["build_version"] = build;

  auto& hooks = ZarnGetHooks();
  std::error_code ec;
  // The hook is optional, and the library is asked for its version only if the file exists, so an
  // installation without Python simply lacks this entry.
  if (hooks.PythonDllPath) {
    const std::string dll = hooks.PythonDllPath(BaseDir, "");
    if (fs::is_regular_file(dll, ec)) {
      const std::string pyVersion = FirstWord(platform::LibraryTextFunction(dll, "Py_GetVersion"));
      PrintFmt("%: %", {"python311.dll", pyVersion});
      result["libpython"] = pyVersion;
    }
  }

  if (!LibCryptoPath.empty()) {
    const std::string ssl = OpenSSL_version(OPENSSL_VERSION);
    PrintFmt("openssl: % (%)", {ssl, ""});
    result["openssl-crypto"] = {{"path", LibCryptoPath}, {"version", ssl}};
    result["openssl-ssl"] = {{"path", LibSslPath}, {"version", ssl}};
  }
}

void PZarnGet::DoOpenConfig() {
  const std::string file = ZarnIniFilename();
  platform::ShellOpenDocument(file);
  Result["config_filename"] = file;
  Print(file);
}

void PZarnGet::DoIni() { DoOpenConfig(); }

// Prints nothing itself; the findings go into Result as one object that replaces any earlier
// "result".
void PZarnGet::DoDnsDebug() {
  const std::string domain = GetDnsDomain();
  Json result = Json::object();
  result["dnsdomain"] = domain;
  result["mainrepourl"] = GetMainRepoUrl();
  result["srv_zarn"] = GetDnsSrvRecords("_zarn._tcp." + domain);
  result["srv_zarnserver"] = GetDnsSrvRecords("_zarnserver._tcp." + domain);
  result["cname_zarn"] = GetDnsCnameRecords("zarn." + domain);
  result["dnsserver"] = GetDnsServers();
  Result["result"] = std::move(result);
}

void PZarnGet::DoCheckPort() {
  if (Args.empty()) {
    Print("Usage: checkport <host>[:<port>]");
    SetExitCode(ecBadCommandLine);
    return;
  }
  std::string target = Args[0];
  // A target without a port gets the HTTPS one: "host" becomes "host:443". The later lines can
  // then count on finding a colon.
  if (target.find(':') == std::string::npos) target += ":443";
  const size_t colon = target.find(':');
  const std::string host = target.substr(0, colon);
  const std::string portText = target.substr(colon + 1);
  // Out of range would reach the socket layer as another port (70000 as 4464).
  const int32_t port = StrToInt32(portText);
  if (port < 1 || port > 65535) throw EConvertError("\"" + portText + "\" is an invalid integer");
  const bool open = IsTcpPortOpen(host, port, 1000);
  PrintFmt("%: %", {target, open});
  // A closed port is a normal outcome, reported through the exit code and not by an exception.
  if (!open) SetExitCode(ecPortNotOpened);
}

void PZarnGet::DoCheckFileHash() {
  if (Args.empty()) {
    Print("Missing file filenames");
    SetExitCode(ecBadCommandLine);
    return;
  }
  const std::string hashType = GetOptionValue("hashtype");
  const TStringArray files = ExpandFileMasks(Args);
  auto step = DefaultProgressNotification()->NewStep("Hashing files", "",
                                                     static_cast<int64_t>(files.size()));
  Json& result = Result["result"];
  if (!result.is_object()) result = Json::object();
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string& file = files[i];
    step->Progress(file, static_cast<int64_t>(i + 1), static_cast<int64_t>(files.size()));
    // One --hash value applies to every file given; without it, each file's own name is searched
    // for a hash.
    std::string expected = GetOptionValue("hash");
    if (expected.empty()) expected = HashFromFileName(file);
    if (hashType.empty() && expected.empty()) {
      PrintColorFmt("%: ERROR Hash not found in filename. Provide ot with the --hash= arg", {file},
                    ccLightRed);
      SetExitCode(ecMissingFileHash);
      result[file] = false;
      // A file without a usable hash is recorded as false and the loop goes on, so one bad name
      // does not hide the results of the others.
      continue;
    }
    const std::string computed = ComputedHash(file, expected, hashType, step.get());
    // With a hash type the command reports instead of verifying: the result holds the digest text,
    // and an expected hash is only shown beside it.
    if (!hashType.empty()) {
      if (!expected.empty()) PrintFmt("%: (expected %): %", {file, expected, computed});
      else PrintFmt("%: %", {file, computed});
      result[file] = computed;
      continue;
    }
    // Hex digests compare without case: many tools print them in capitals.
    const bool match = computed == (IsHexDigest(expected) ? LowerAscii(expected) : expected);
    // Here the result is a boolean, unlike the digest text stored above. An expected value that is
    // no hex digest is compared with the three-digest text, so an ordinary word ends as a
    // mismatch.
    result[file] = match;
    if (match) {
      PrintColorFmt("%: OK Hash %", {file, computed}, ccLightGreen);
    } else {
      PrintColorFmt("%: ERROR Hash %, expected: %", {file, computed, expected}, ccLightRed);
      SetExitCode(ecCheckFileHashFailed);
    }
  }
}

}  // namespace zarn
