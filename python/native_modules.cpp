/*
 * Builds the process's native Python modules from a fixed table and keeps them until the process
 * ends. Other code first appends callbacks to a module's slot; RegisterNativeModules then runs
 * them before and after Initialize() and stores each finished module, which NativeModuleObject can
 * return from then on. Slots, modules and the registered flag share one object, so callbacks
 * appended after registration are not picked up.
 */
#include "python/native_modules.h"

#include <array>
#include <memory>

namespace zarn {

namespace {

struct TNativeModuleRow {
  TZarnNativeModule which;
  const char* name;
  bool fileIsProgram;  // "__file__" := the program's path
};

constexpr std::array<TNativeModuleRow, 6> kRows = {{
    {TZarnNativeModule::zarnmemcache, "zarnmemcache", false},
    {TZarnNativeModule::openidconnect, "openidconnect", true},
    {TZarnNativeModule::pyldap, "pyldap", true},
    {TZarnNativeModule::pyzarnpackage, "pyzarnpackage", true},
    {TZarnNativeModule::zarnlicences, "zarnlicences", true},
    {TZarnNativeModule::pyzarnwua, "pyzarnwua", false},
}};

constexpr size_t IndexOf(TZarnNativeModule which) { return static_cast<size_t>(which); }

constexpr bool RowsInEnumOrder() {
  for (size_t i = 0; i < kRows.size(); ++i)
    if (IndexOf(kRows[i].which) != i) return false;
  return true;
}
// The enum value also indexes `slots` and `modules`, so a row out of place stops the build.
static_assert(RowsInEnumOrder());

// Process-wide and never destroyed: the interpreter may outlive static destructors.
struct TNativeModules {
  std::array<TNativeModuleSlot, kRows.size()> slots;
  std::array<std::unique_ptr<TPythonModule>, kRows.size()> modules;
  bool registered = false;
};

TNativeModules& Modules() {
  static auto* m = new TNativeModules;
  return *m;
}

void SetText(PPyObject module, const char* attr, const std::string& value) {
  PyRef text(PyStrFromUtf8(value));
  if (!text || Py().PyObject_SetAttrString(module, attr, text.get()) < 0) CheckPyError();
}

}  // namespace

TNativeModuleSlot& NativeModuleSlot(TZarnNativeModule which) {
  return Modules().slots[IndexOf(which)];
}

PPyObject NativeModuleObject(TZarnNativeModule which) {
  const auto& m = Modules().modules[IndexOf(which)];
  return m ? m->Module() : nullptr;
}

void RegisterNativeModules(const TNativeModuleValues& values,
                           const std::function<void(const char* row)>& afterRow) {
  TNativeModules& all = Modules();
  if (all.registered) return;
  // Set before the loop, so a nested call from a callback returns at once, and a run that throws
  // midway is not repeated by a later call.
  all.registered = true;
  for (const TNativeModuleRow& row : kRows) {
    const size_t i = IndexOf(row.which);
    const TNativeModuleSlot& slot = all.slots[i];
    auto module = std::make_unique<TPythonModule>(row.name, row.which != TZarnNativeModule::pyzarnwua);
    for (const auto& add : slot.beforeInit) add(*module);
    module->Initialize();
    PPyObject m = module->Module();
    SetText(m, "__version__", values.buildVersion);
    for (const auto& add : slot.afterInit) add(*module);
    if (row.fileIsProgram) SetText(m, "__file__", values.programPath);
    if (row.which == TZarnNativeModule::zarnlicences) SetText(m, "__version__", values.versionText);
    // Stored only now, so NativeModuleObject still answers null for this row while its own
    // callbacks run.
    all.modules[i] = std::move(module);
    if (afterRow) afterRow(row.name);
  }
  // Linked after the loop because pyzarnwua is made after zarnlicences, so both objects exist only
  // here.
  PPyObject licences = NativeModuleObject(TZarnNativeModule::zarnlicences);
  PPyObject wua = NativeModuleObject(TZarnNativeModule::pyzarnwua);
  if (Py().PyObject_SetAttrString(licences, "pyzarnwua", wua) < 0) CheckPyError();
}

}  // namespace zarn
