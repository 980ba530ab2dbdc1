// stuff-exe and get-stuff: JSON data written into, and read back from, the
// signature area of a signed executable (crypto/exe_stuffing.h).
#include <filesystem>

#include "cli/zarnget.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "crypto/exe_stuffing.h"
#include "platform/file_system.h"

namespace zarn {

namespace fs = std::filesystem;

namespace {

// "<path without extension>-<hash><extension>".
std::string StuffedName(const std::string& exe, const std::string& hash) {
  // A dot marks an extension only in the last path part, and not right after the slash:
  // "bin/setup.exe" is cut at 9 and gives "bin/setup-<hash>.exe", while "v1.2/tool" and
  // "bin/.tool" get the hash at their end.
  const size_t slash = exe.rfind('/');
  const size_t dot = exe.rfind('.');
  const size_t cut = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1) ? dot : exe.size();
  return exe.substr(0, cut) + "-" + hash + exe.substr(cut);
}

}  // namespace

std::string PZarnGet::StuffExe(const std::string& exe, const std::string& jsonText) {
  // Restarts the count that RenderResult reports as total_time_ms.
  StartTimer();
  // Taken from the text before EscapeStuff, so the same executable and JSON text lead to the same
  // file name.
  const std::string hash = Sha256Hex(jsonText);
  const std::string newExe = StuffedName(exe, hash);
  StuffExeFile(exe, newExe, EscapeStuff(jsonText));
  std::optional<std::string> back = ReadExeStuff(newExe);
  // The text read back is unescaped before hashing, which makes the comparison cover the escaping
  // as well as the write.
  const std::string actual = Sha256Hex(back ? UnescapeStuff(*back) : std::string());
  if (actual != hash) {
    // A copy with wrong data must not stay behind. The error_code form keeps a failed removal from
    // replacing the mismatch exception.
    std::error_code ec;
    fs::remove(newExe, ec);
    throw EStuffExe(FormatStr("Unexpected embedded data hash mismatch: expected %, actual %", hash, actual));
  }
  return newExe;
}

std::string PZarnGet::GetStuff(const std::string& exe) {
  StartTimer();
  std::optional<std::string> stuff = ReadExeStuff(exe);
  if (!stuff) throw EStuffExe(FormatStr("No stuffed data in %", exe));
  return UnescapeStuff(*stuff);
}

void PZarnGet::DoStuffExe() {
  if (Args.size() != 2) {
    Print("stuff-exe <exefilename> <jsondata-filename>");
    SetExitCode(ecMissingExeFilename);
    return;
  }
  if (!platform::IsRegularFile(Args[0])) {
    PrintFmt("Exe not found %", {Args[0]});
    SetExitCode(ecMissingExeFilename);
    return;
  }
  if (!platform::IsRegularFile(Args[1])) {
    PrintFmt("Json data not found %", {Args[1]});
    SetExitCode(ecMissingJSonFilename);
    return;
  }
  const std::string newExe = StuffExe(Args[0], FileToString(Args[1]));
  // The entry below needs an object; a missing or differently typed "result" is replaced by an
  // empty one.
  if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
  Result["result"][Args[0]] = newExe;
}

void PZarnGet::DoGetStuff() {
  if (Args.empty()) {
    Print("get-stuff <stuffed exefilename>");
    SetExitCode(ecMissingExeFilename);
    return;
  }
  if (!Result.contains("result") || !Result["result"].is_object()) Result["result"] = Json::object();
  for (const std::string& file : ExpandFileMasks(Args)) {
    if (!platform::IsRegularFile(file)) {
      // A path that is no regular file gets null and the loop goes on, whereas absent or invalid
      // data in a real file throws and ends it.
      Result["result"][file] = nullptr;
      continue;
    }
    // The data lies outside the signature: it is outside input like any other.
    const std::string text = GetStuff(file);
    std::optional<Json> doc = TryParseJson(text);
    if (!doc) throw EStuffExe(FormatStr("Stuffed data of % is not valid JSON", file));
    Result["result"][file] = std::move(*doc);
  }
}

}  // namespace zarn
