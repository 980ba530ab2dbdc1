// lds' directory client (cli/ldap_directory.h) over the LDAP client of this layer.
#pragma once

namespace zarn {

// Fills the LdapDirectory hook of zarn-get.
void InstallLdsDirectory();

}  // namespace zarn
