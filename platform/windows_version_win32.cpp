/*
 * Asks the running system's ntdll for its version through a function looked up at run time, and
 * keeps the struct's defaults when the lookup or the call fails.
 */
#include "platform/windows_version.h"

#include <windows.h>

namespace zarn::platform {

WindowsVersion GetWindowsVersion() {
  // RtlGetVersion tells the truth where GetVersionEx answers the manifest's version.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);
  WindowsVersion v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                  : nullptr;
  OSVERSIONINFOEXW info{};
  // The size tells the call which structure it is given; the longer one is needed for
  // wProductType, so this is set first.
  info.dwOSVersionInfoSize = sizeof info;
  if (fn && fn(&info) == 0) {
    v.major = static_cast<int>(info.dwMajorVersion);
    v.minor = static_cast<int>(info.dwMinorVersion);
    v.build = static_cast<int>(info.dwBuildNumber);
    v.server = info.wProductType != VER_NT_WORKSTATION;
  }
  return v;
}

}  // namespace zarn::platform
