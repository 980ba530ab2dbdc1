#include "platform/identity.h"

#include <windows.h>
#include <sddl.h>

#include <memory>
#include <vector>

#include "platform/win32_support.h"

namespace zarn::platform {

namespace {
// The process token's user SID; empty when the token cannot be read.
std::vector<BYTE> TokenUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size == 0 || !GetTokenInformation(token, ::TokenUser, buf.data(), size, &size)) buf.clear();
  CloseHandle(token);
  return buf;
}

std::string SidText(PSID sid) {
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "";
  std::string out = detail::Utf8(text);
  LocalFree(text);
  return out;
}

// Membership of the process token (with UAC: only when elevated) in BUILTIN\<rid>.
bool InBuiltinGroup(uint32_t rid) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID group = nullptr;
  if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, rid, 0, 0, 0, 0, 0, 0, &group)) return false;
  BOOL member = FALSE;
  if (!CheckTokenMembership(nullptr, group, &member)) member = FALSE;
  FreeSid(group);
  return member != FALSE;
}
}  // namespace

bool IsAdmin() { return InBuiltinGroup(kRidAdministrators); }

bool IsMemberOfBuiltinGroup(uint32_t rid) { return InBuiltinGroup(rid); }

bool IsLocalSystem() {
  auto user = TokenUser();
  return !user.empty() &&
         IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, WinLocalSystemSid);
}

std::string GetCurrentUserSid() {
  auto user = TokenUser();
  return user.empty() ? "" : SidText(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
}

// The SID of the computer's own account domain: what local accounts' SIDs start with.
std::string MachineSidPrefix() {
  wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
  DWORD len = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(computer, &len)) return "";
  DWORD sidSize = 0, domainSize = 0;
  SID_NAME_USE use;
  LookupAccountNameW(nullptr, computer, nullptr, &sidSize, nullptr, &domainSize, &use);
  if (sidSize == 0) return "";
  std::vector<BYTE> sid(sidSize);
  std::vector<wchar_t> domain(domainSize + 1);
  if (!LookupAccountNameW(nullptr, computer, sid.data(), &sidSize, domain.data(), &domainSize, &use)) return "";
  return SidText(sid.data());
}

// The profile list of the registry is not read yet: no account has a profile here.
bool FindUserProfile(const std::string&, UserProfile&) { return false; }

}  // namespace zarn::platform
