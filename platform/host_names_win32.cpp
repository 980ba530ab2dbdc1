/*
 * Finds the same names through wide-character Windows calls and returns them as UTF-8. User,
 * computer and domain names come from the environment when set there, else from the system, while
 * DNS kinds go directly to NameOfKind.
 */
#include "platform/host_names.h"

#include <windows.h>
#include <shlobj.h>

#include "platform/win32_support.h"

namespace zarn::platform {

using detail::EnvUtf8;
using detail::Utf8;

namespace {
std::string NameOfKind(COMPUTER_NAME_FORMAT kind) {
  DWORD size = 0;
  // This call is meant to fail: it stores the needed length, terminator included. The second call
  // stores the length without it, so a five-letter name gives 6 and then 5, and the resize drops
  // the null.
  GetComputerNameExW(kind, nullptr, &size);
  if (size == 0) return "";
  std::wstring buf(size, L'\0');
  if (!GetComputerNameExW(kind, buf.data(), &size)) return "";
  buf.resize(size);
  return Utf8(buf);
}

std::string AccountName() {
  wchar_t buf[257];
  DWORD len = 257;
  // The returned length counts the terminator, hence len - 1.
  return GetUserNameW(buf, &len) && len > 0 ? Utf8(std::wstring_view(buf, len - 1)) : "";
}
}  // namespace

std::string EnvValue(const char* name) { return EnvUtf8(name); }

// The process block and the C runtime's copy both, so getenv sees the change too.
void SetEnvValue(const char* name, const char* value) {
  std::wstring wname = detail::Wide(name);
  std::wstring wvalue = value ? detail::Wide(value) : L"";
  SetEnvironmentVariableW(wname.c_str(), value ? wvalue.c_str() : nullptr);
  // Here an empty string removes the variable, which is how a null value reaches the runtime's
  // copy.
  _wputenv_s(wname.c_str(), wvalue.c_str());
}

std::string LocalUserName() {
  for (const char* var : {"USERNAME", "USER"})
    if (std::string v = EnvValue(var); !v.empty()) return v;
  return AccountName();
}

bool CurrentPasswdEntry(std::string& name, std::string& home) {
  name = AccountName();
  if (name.empty()) return false;
  PWSTR path = nullptr;
  // If the folder is not found, home keeps its old value and the result is still true.
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &path))) home = Utf8(path);
  CoTaskMemFree(path);
  return true;
}

std::string LocalComputerName() {
  if (std::string v = EnvValue("COMPUTERNAME"); !v.empty()) return v;
  // The leading :: picks the Windows constant over the one of the same name in this namespace.
  return NameOfKind(::ComputerNameNetBIOS);
}

std::string ComputerFQDN() {
  std::string fqdn = NameOfKind(::ComputerNameDnsFullyQualified);
  return fqdn.empty() ? NameOfKind(::ComputerNameDnsHostname) : fqdn;
}

std::string ComputerNameOfKind(int kind) {
  if (kind == ComputerNameNetBIOS || kind == ComputerNamePhysicalNetBIOS) return LocalComputerName();
  // Checked before the cast; the header's numbers equal the Windows ones, so no table is needed.
  if (kind < ComputerNameNetBIOS || kind > ComputerNamePhysicalDnsFullyQualified) return "";
  return NameOfKind(static_cast<COMPUTER_NAME_FORMAT>(kind));
}

// The logon domain (the computer's name for a local account).
std::string UserDomainName() {
  if (std::string v = EnvValue("USERDOMAIN"); !v.empty()) return v;
  return LocalComputerName();
}

}  // namespace zarn::platform
