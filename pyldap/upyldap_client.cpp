// PyLdapClient.
#include "pyldap/upyldap.h"

namespace zarn {

void SetupPyLdapClientType(TPyLdapTypes&) {}

}  // namespace zarn
