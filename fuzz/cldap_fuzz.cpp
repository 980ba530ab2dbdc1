// CLDAP answers from the network: the LDAP envelope, the NETLOGON blob, and the
// binary directory values read the same careful way (SID, GUID, descriptor).
#include "fuzz/fuzz_support.h"
#include "pyldap/ad_codecs.h"
#include "pyldap/cldap.h"
#include "pyldap/dn_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string bytes = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    ldap::TCldapDomainInfo info;
    ldap::ParseCldapDatagram(bytes, 1, info);
    ldap::ParseNetlogon(bytes, info);
    ldap::SidToText(bytes);
    ldap::SecurityDescriptorToSddl(bytes);
    ldap::ParseDn(bytes);
  });
}
