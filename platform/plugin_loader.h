// Loading of the project's own plugin libraries (libzarn_<name>.so), which hold the
// facilities only some commands need (HTTP transport, LDAP, foreign archives, DNS),
// so that the program does not pay their start-up cost on every run.
//
// A plugin exports one C function "zarn_plugin_<name>" that returns a pointer to an
// object implementing a project interface; the pointer lives until program end.
#pragma once

#include <string>

namespace zarn::platform {

// Folder searched first for plugins: "plugins" beside the running executable.
std::string PluginDir();

// Loads the plugin once and answers the result of its entry function; raises
// std::runtime_error "Unable to load plugin <name>: <why>" when it is missing or broken.
void* LoadPluginEntry(const std::string& name);

// Typed form: T is the interface the plugin's entry answers.
template <typename T>
T& LoadPlugin(const std::string& name) {
  return *static_cast<T*>(LoadPluginEntry(name));
}

// A shared library that is not a plugin (an interpreter's runtime). exportSymbols
// makes its symbols visible to libraries it loads later. nullptr and why on failure.
void* OpenSharedLibrary(const std::string& path, bool exportSymbols, std::string* why = nullptr);
void* SharedLibrarySymbol(void* library, const char* name);
void CloseSharedLibrary(void* library);
// A system library that only some commands use, opened (by its soname) on the first
// call of one of its functions rather than at program start: the address of symbol.
// Raises std::runtime_error "Unable to load <soname>: <why>" when either is missing.
void* LazyLibrarySymbol(const char* soname, const char* symbol);
// File of the loaded library that defines symbol in the running program; "" when none.
std::string LibraryDefining(const char* symbol);

}  // namespace zarn::platform
