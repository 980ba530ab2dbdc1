// Computer, user and domain names.
#pragma once

#include <string>

namespace zarn::platform {

// COMPUTER_NAME_FORMAT values of GetComputerNameEx.
enum ComputerNameKind : int {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
  ComputerNamePhysicalNetBIOS = 4,
  ComputerNamePhysicalDnsHostname = 5,
  ComputerNamePhysicalDnsDomain = 6,
  ComputerNamePhysicalDnsFullyQualified = 7,
};

// $USERNAME, else $USER, else the euid's account name.
std::string LocalUserName();

// $COMPUTERNAME, else the first label of gethostname as it is.
std::string LocalComputerName();

// Canonical name of the host (getaddrinfo with AI_CANONNAME); the host name when
// resolution fails.
std::string ComputerFQDN();

// One kind of name; "" when the kind is unknown or has no value.
std::string ComputerNameOfKind(int kind);

// Domain of the process user: the computer name (no directory here).
std::string UserDomainName();

// Environment value or "" (UTF-8 on every system).
std::string EnvValue(const char* name);
// Sets an environment variable of the process; nullptr removes it.
void SetEnvValue(const char* name, const char* value);

// The effective user's name and home folder from the password database
// (reentrant, so any thread may ask); false when the user has no entry.
bool CurrentPasswdEntry(std::string& name, std::string& home);

}  // namespace zarn::platform
