// The pyzarnpackage module and its PackageEntry type: a package's control record
// for Python scripts, backed by the package model.
#pragma once

namespace zarn {

// Fills the pyzarnpackage slot (once): the module docstring and the type.
void InstallPyZarnPackageModule();

}  // namespace zarn
