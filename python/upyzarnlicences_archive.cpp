// zarnlicences: archive extraction (any format libarchive reads, in 7-Zip's role).
#include <string>

#include "core/zarn_errors.h"
#include "platform/archive.h"
#include "platform/file_system.h"
#include "platform/process_info.h"
#include "python/zarnlicences_internal.h"

namespace zarn::zl {

namespace {

// No drive, no leading separator, no ".." part; "" is safe.
bool IsSafeRelativeFolder(const std::string& folder) {
  return folder.empty() || platform::IsSafeArchiveEntryName(folder);
}

}  // namespace

PPyObject SevenzipExtractAll(PPyObject, PPyObject args, PPyObject kwargs) {
  static const char* const kw[] = {"file_to_extract", "target", "sevenzip_dll_path", nullptr};
  const char* fileArg = nullptr;
  const char* targetArg = "";
  const char* dllArg = "";
  PyParseArgs(args, kwargs,
              "s|ss:sevenzip_extract_all(file_to_extract: str, target: str='', sevenzip_dll_path: str='') -> None", kw,
              &fileArg, &targetArg, &dllArg);
  const std::string file = fileArg, dll = dllArg;
  std::string target = targetArg;
  if (file.empty()) throw Exception("file_to_extract can not be empty");
  if (!platform::IsRegularFile(file)) throw Exception("No file found at file_to_extract");
  if (!target.empty() && !platform::IsFolder(target)) throw Exception("No folder found at target");
  // The library path names the Windows DLL; here it is only checked.
  if (!dll.empty() && !platform::IsRegularFile(dll)) throw Exception("No dll file found at sevenzip_dll_path");
  std::string error;
  bool ok = true;
  {
    TPyAllowThreads released;
    if (target.empty()) {
      const size_t sep = file.find_last_of("/\\");
      const size_t dot = file.rfind('.');
      target = dot != std::string::npos && (sep == std::string::npos || dot > sep) ? file.substr(0, dot) : file;
      const size_t targetSep = target.find_last_of("/\\");
      const std::string folder = targetSep == std::string::npos ? "" : target.substr(0, targetSep);
      std::string made = target;
      for (char& c : made)
        if (c == '\\') c = '/';
      if (IsSafeRelativeFolder(folder) && !platform::PathExists(made)) platform::ForceDirectories(made);
      target = made;
    }
    // A default target that names a file (the archive itself, without extension)
    // would be unlinked to make the folder.
    if (platform::PathExists(target) && !platform::IsFolder(target)) {
      error = "No folder found at target";
      ok = false;
    } else {
      ok = platform::ArchiveExtractAll(file, target, error);
    }
  }
  if (!ok) throw Exception(error);
  return None();
}

}  // namespace zarn::zl
