/*
 * Takes one Toolhelp snapshot and walks it, opening each process for its full path. A process that
 * cannot be opened stays in the list with its image file name alone.
 */
#include "platform/process_list.h"

#include <windows.h>
#include <tlhelp32.h>

#include "platform/wide_text.h"

namespace zarn::platform {

std::vector<TProcessImage> ListOtherProcesses() {
  std::vector<TProcessImage> out;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return out;
  const DWORD self = GetCurrentProcessId();
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) continue;
    TProcessImage p;
    p.pid = static_cast<int>(entry.th32ProcessID);
    p.arg0 = Narrow(entry.szExeFile);
    if (HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID)) {
      wchar_t path[MAX_PATH * 4];
      // On entry the capacity in characters, on success the length of the path without its NUL.
      DWORD size = static_cast<DWORD>(std::size(path));
      if (QueryFullProcessImageNameW(h, 0, path, &size)) p.exePath = Narrow(std::wstring_view(path, size));
      CloseHandle(h);
    }
    out.push_back(std::move(p));
  }
  CloseHandle(snapshot);
  return out;
}

}  // namespace zarn::platform
