#include "platform/file_access.h"

#include <windows.h>

#include "platform/win32_support.h"

namespace zarn::platform {

bool IsFolderWritable(const std::string& folder) {
  if (folder.empty()) return false;
  std::wstring wide = detail::Wide(folder);
  DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
  // Access lists decide on Windows: the honest answer is to try a file there.
  std::wstring probe = wide + L"\\.zarn-write-probe-" + std::to_wstring(GetCurrentProcessId());
  HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  return true;
}

}  // namespace zarn::platform
