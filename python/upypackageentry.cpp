/*
 * Wraps a package's control record as a Python type. The kAttrs table drives the attributes:
 * GetSets turns each row into a Python property whose closure is the row's index, and GetAttr and
 * SetAttr use that index to choose between the control record and the separate path and repository
 * accessors. Each instance holds a heap-allocated IZarnPackagePtr, which New fills with a default
 * package, so later calls need no null test. Init builds a second package on the side and swaps it
 * in only when everything has worked, while load_control_from_zarn changes the current one in
 * place.
 */
#include "python/upypackageentry.h"

#include <cstdint>
#include <iterator>

#include "core/format_str.h"
#include "core/jynstrings.h"
#include "packages/uzarnpackage.h"
#include "platform/file_system.h"
#include "python/native_modules.h"
#include "python/python_module.h"
#include "python/python_type.h"
#include "python/uPyConverter.h"

namespace zarn {

namespace {

using TEntry = TPyNativeObject<IZarnPackagePtr>;

// Shared by the calls of this type and never deleted, so it outlives late calls at shutdown. Init
// picks MessageOnly instead for a missing file.
const TPyErrorPolicy& Policy() {
  static const TPyErrorPolicy* p = new TPyErrorPolicy{};  // "Exception occured: "
  return *p;
}

// Two steps: value points to the IZarnPackagePtr, which in turn points to the package. New either
// fills value or fails, so it is not tested here. The reference must not be kept across a call of
// __init__, which replaces the package.
IZarnPackage& Package(PPyObject self) { return **reinterpret_cast<TEntry*>(self)->value; }

// The version and section repeat the defaults in Init; change them together, or an omitted
// argument and None would give different results.
IZarnPackagePtr DefaultPackage() { return TZarnPackage::Create("", "0", "base"); }

// Control values live in the record under a key. The others have their own getter and setter on
// the package, and their key stays empty.
enum class TField { Control, SourcesPath, LocalPath, RepoUrl };

// name is what scripts write, key is what the record uses. They differ for repo, which is stored
// as _repo.
struct TAttr {
  const char* name;
  const char* key;  // control attribute
  TField field;
  const char* doc;
};

// In the order of the type's attributes.
const TAttr kAttrs[] = {
    {"package", "package", TField::Control, "Package name, without accents, spaces, special or capital characters"},
    {"version", "version", TField::Control,
     "Package version: the software's version (digits separated by points), a dash and the packaging number; at "
     "most 5 delimiters"},
    {"architecture", "architecture", TField::Control, "Processor architecture: x86, x64 or all"},
    {"section", "section", TField::Control,
     "Package kind: host, base (software), group, profile (directory profile), selfservice (self-service rules), "
     "unit (organisational unit), wsus (Windows Update rules), config (agent configuration)"},
    {"name", "name", TField::Control, "Readable name of the package"},
    {"categories", "categories", TField::Control, "Comma-separated categories"},
    {"maintainer", "maintainer", TField::Control, "Author of the package, optionally with an e-mail address"},
    {"description", "description", TField::Control,
     "Description shown to users; description_<language> attributes localise it"},
    {"depends", "depends", TField::Control, "Comma-separated packages that must be installed before"},
    {"conflicts", "conflicts", TField::Control, "Comma-separated packages that must be removed before"},
    {"maturity", "maturity", TField::Control,
     "Maturity level (DEV, PREPROD, PROD ...); agents see PROD and empty by default"},
    {"locale", "locale", TField::Control, "Comma-separated language codes"},
    {"target_os", "target_os", TField::Control,
     "Comma-separated operating systems (windows, darwin, linux or a custom value)"},
    {"min_zarn_version", "min_zarn_version", TField::Control, "Minimal agent version the package needs"},
    {"sources", "sources", TField::Control, "Location of the package sources in a version control system"},
    {"installed_size", "installed_size", TField::Control, "Free disk space in bytes required to install"},
    {"impacted_process", "impacted_process", TField::Control,
     "Processes affected by installing or removing the package"},
    {"description_fr", "description_fr", TField::Control, "French description"},
    {"description_pl", "description_pl", TField::Control, "Polish description"},
    {"description_de", "description_de", TField::Control, "German description"},
    {"description_es", "description_es", TField::Control, "Spanish description"},
    {"description_pt", "description_pt", TField::Control, "Portuguese description"},
    {"description_it", "description_it", TField::Control, "Italian description"},
    {"description_nl", "description_nl", TField::Control, "Dutch description"},
    {"description_ru", "description_ru", TField::Control, "Russian description"},
    {"audit_schedule", "audit_schedule", TField::Control,
     "Period of the package's audit function: minutes, or a number followed by m, h, d or w"},
    {"editor", "editor", TField::Control, "Editor of the packaged software"},
    {"keywords", "keywords", TField::Control, "Keywords describing the package"},
    {"licence", "licence", TField::Control, "Licence of the packaged software"},
    {"homepage", "homepage", TField::Control, "Home page of the packaged software"},
    {"package_uuid", "package_uuid", TField::Control, "Unique identifier, generated when the package is built"},
    {"valid_from", "valid_from", TField::Control, "ISO 8601 date-time before which the agent refuses to install"},
    {"valid_until", "valid_until", TField::Control, "ISO 8601 date-time after which the agent refuses to install"},
    {"forced_install_on", "forced_install_on", TField::Control,
     "ISO 8601 date-time after which the agent forces the install"},
    {"changelog", "changelog", TField::Control, "Changes since the last versions"},
    {"min_os_version", "min_os_version", TField::Control, "Minimal operating-system version"},
    {"max_os_version", "max_os_version", TField::Control, "Maximal operating-system version"},
    {"icon_sha256sum", "icon_sha256sum", TField::Control, "Hash of the package icon"},
    {"signer", "signer", TField::Control, "Common name of the signer, set when signing"},
    {"signer_fingerprint", "signer_fingerprint", TField::Control,
     "Fingerprint of the signer's certificate, set when signing"},
    {"signature", "signature", TField::Control, "Signature, set when signing"},
    {"signature_date", "signature_date", TField::Control, "ISO 8601 date-time of signing"},
    {"signed_attributes", "signed_attributes", TField::Control, "List of the signed attributes"},
    {"filename", "filename", TField::Control, "filename"},
    {"size", "size", TField::Control, "size"},
    {"md5sum", "md5sum", TField::Control, "md5sum"},
    {"sourcespath", "", TField::SourcesPath, "sourcespath"},
    {"repo", "_repo", TField::Control, "repo"},
    {"localpath", "", TField::LocalPath, "localpath"},
    {"repo_url", "", TField::RepoUrl, "repo_url"},
};
constexpr size_t kAttrCount = std::size(kAttrs);
// Adding or removing a row stops the build until this number is changed too.
static_assert(kAttrCount == 50);

// Answers a new reference, or throws with Python's own error still set.
PPyObject Str(const std::string& s) {
  PPyObject o = PyStrFromUtf8(s);
  if (!o) throw EPyErrorPending();
  return o;
}

// The closure is the row index cast to a pointer, so 0 (package) arrives as a null pointer and is
// valid; 1 is version. Values come back as str, also for numeric ones such as size.
PPyObject GetAttr(PPyObject self, void* closure) noexcept {
  return PyGuard(Policy(), [&] {
    const TAttr& a = kAttrs[reinterpret_cast<uintptr_t>(closure)];
    IZarnPackage& p = Package(self);
    switch (a.field) {
      case TField::SourcesPath: return Str(p.GetSourcesPath());
      case TField::LocalPath: return Str(p.GetLocalPath());
      case TField::RepoUrl: return Str(p.GetRepoName());
      // Control rows leave the switch and share the keyed lookup below.
      case TField::Control: break;
    }
    return Str(p.GetAttributeString(a.key));
  });
}

// `del entry.x` arrives as a null value: the same as None.
int SetAttr(PPyObject self, PPyObject value, void* closure) noexcept {
  return PyGuardInt(Policy(), [&] {
    const TPythonApi& py = Py();
    const TAttr& a = kAttrs[reinterpret_cast<uintptr_t>(closure)];
    IZarnPackage& p = Package(self);
    // These rows have no control key, so they must not reach SetAttributeString at the end.
    if (a.field != TField::Control) {
      std::string text;
      // The type flag is tested before the conversion, and null first of all, so del, None and
      // numbers all end in the same error.
      if (!value || !PyHasTypeFlag(value, Py_TPFLAGS_UNICODE_SUBCLASS) || !PyStrToUtf8(value, text)) {
        // Drops what a failed conversion left behind, so that the exception thrown next decides
        // what the script sees.
        py.PyErr_Clear();
        throw EPythonError("Conversion Error: PyUnicodeAsUTF8String expects a Unicode Python object");
      }
      if (a.field == TField::SourcesPath) p.SetSourcesPath(text);
      else if (a.field == TField::LocalPath) p.SetLocalPath(text);
      else p.SetRepoName(text);
      return;
    }
    const char* text = nullptr;
    // Wrapping the value in a one-element tuple lets Python's own "s" rule do the checking: a str
    // without embedded null characters. So size = "12" is accepted, while size = 12 and None are
    // refused.
    PyRef args(py.PyTuple_New(1));
    if (!args) throw EPyErrorPending();
    PPyObject item = value ? value : py.Py_None;
    // PyTuple_SetItem takes over a reference, and value is only borrowed here. Without the extra
    // count, freeing the tuple would release the caller's object.
    py.Py_IncRef(item);
    py.PyTuple_SetItem(args.get(), 0, item);
    if (!py.PyArg_ParseTuple(args.get(), "s:PackageEntry.SetPackage", &text)) {
      py.PyErr_Clear();
      throw EInvalidArgument("Invalid value for PackageEntry argument");
    }
    // text points into the str object, which the tuple keeps alive until this call is over.
    p.SetAttributeString(a.key, text);
  });
}

// The package is created here and not in Init, so an object made with __new__ alone can already be
// used.
PPyObject New(PPyObject type, PPyObject, PPyObject) noexcept {
  PPyObject self = PyAllocInstance(type);
  if (!self) return nullptr;
  try {
    reinterpret_cast<TEntry*>(self)->value = new IZarnPackagePtr(DefaultPackage());
  } catch (const std::exception& e) {
    // Releasing self runs Dealloc, which then deletes a value that is still null. The error is set
    // only afterwards, so the cleanup runs with none pending.
    Py().Py_DecRef(self);
    SetPyErrorFromNative(Policy(), e.what());
    return nullptr;
  }
  return self;
}

void Dealloc(PPyObject self) noexcept {
  // Has to come before PyFreeInstance, which gives up the memory holding this pointer.
  delete reinterpret_cast<TEntry*>(self)->value;
  PyFreeInstance(self);
}

// Works on a fresh package, so an exception on the way leaves the object with the one it had.
// Calling __init__ again therefore starts from the defaults and not from the current values.
int Init(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuardInt(Policy(), [&] {
    static const char* const kw[] = {"package", "version", "zarnfile", "section", nullptr};
    const char* package = nullptr;
    const char* version = "0";
    const char* zarnfile = nullptr;
    const char* section = "base";
    // The z codes accept None and store null. The setter is then skipped and the default stays:
    // version=None still gives 0.
    PyParseArgs(args, kwargs, "|zzzz:TPackageEntry.Init()", kw, &package, &version, &zarnfile, &section);
    IZarnPackagePtr p = DefaultPackage();
    if (package) p->SetPackage(package);
    if (version) p->SetVersion(version);
    if (section) p->SetSection(section);
    if (zarnfile) {
      if (!platform::PathExists(zarnfile)) {
        // Sets the error directly to get the bare text without this type's usual prefix;
        // EPyErrorPending then keeps it.
        SetPyErrorFromNative(TPyErrorPolicy::MessageOnly(),
                             FormatStr("Package filename or directory % does not exist", zarnfile));
        throw EPyErrorPending();
      }
      // Runs after the setters, so the file is loaded on top of the arguments. The two flags are
      // calc_md5 and keep_control_lines, both off.
      p->LoadControl(zarnfile, false, false);
    }
    *reinterpret_cast<TEntry*>(self)->value = std::move(p);
  });
}

// Optional parts appear only when they are neither empty nor all. Package demo, version 1.2-3, for
// x64 and PROD with nothing else set gives PackageEntry(demo,1.2-3
// architecture=x64,maturity=PROD).
PPyObject Repr(PPyObject self) noexcept {
  return PyGuard(Policy(), [&] {
    IZarnPackage& p = Package(self);
    std::string out = "PackageEntry(" + p.GetAttributeString("package") + "," + p.GetAttributeString("version");
    TStringArray items;
    for (const char* key : {"architecture", "maturity", "locale", "target_os"}) {
      const std::string v = p.GetAttributeString(key);
      if (!v.empty() && v != "all") items.push_back(std::string(key) + "=" + v);
    }
    if (!items.empty()) out += " " + StrJoin(",", items);
    return Str(out + ")");
  });
}

// The control text of the package, where repr() gives the one-line form.
PPyObject ToStr(PPyObject self) noexcept {
  return PyGuard(Policy(), [&] { return Str(Package(self).ControlAsText(true, false)); });
}

// Leaves the version out, so two versions of a package share one key. The order is package,
// target_os, architecture, locale, maturity. Package demo for x86 and x64 with the rest missing
// gives ("demo", "all", "x86,x64", "all", "PROD").
PPyObject PackageIdent(PPyObject self, PPyObject) noexcept {
  return PyGuard(Policy(), [&] {
    IZarnPackage& p = Package(self);
    const std::string items[] = {p.GetAttributeString("package"), p.GetAttributeString("target_os", "all"),
                                 StrJoin(",", p.GetAttributeArray("architecture")),
                                 p.GetAttributeString("locale", "all"), p.GetAttributeString("maturity", "PROD")};
    PyRef tuple(Py().PyTuple_New(std::size(items)));
    if (!tuple) throw EPyErrorPending();
    // Each SetItem takes over the new reference from Str. If Str throws midway, the PyRef frees
    // the tuple, and Python accepts its unfilled slots.
    for (size_t i = 0; i < std::size(items); ++i) Py().PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), Str(items[i]));
    return tuple.release();
  });
}

// A macro and not a constant, because the text is joined at compile time both to the argument
// format and to the docstring. After the colon of the format it serves as the function name in
// Python's error messages.
#define LOAD_SIGNATURE "load_control_from_zarn(fname=None, calc_md5=False, keep_control_lines=False)->PackageEntry"

// Loads into the object itself; the script gets LoadControl's result as a bool. No fresh package
// is made, so other references to this object see the new values.
PPyObject LoadControlFromZarn(PPyObject self, PPyObject args, PPyObject kwargs) noexcept {
  return PyGuard(Policy(), [&] {
    static const char* const kw[] = {"fname", "calc_md5", "keep_control_lines", nullptr};
    const char* fname = nullptr;
    // The p code writes an int through the pointer, so these cannot be declared bool.
    int calcMd5 = 0, keepLines = 0;
    PyParseArgs(args, kwargs, "|zpp:" LOAD_SIGNATURE, kw, &fname, &calcMd5, &keepLines);
    // An omitted or None fname is passed on as an empty string.
    const bool found = Package(self).LoadControl(fname ? fname : "", calcMd5 != 0, keepLines != 0);
    return Py().PyBool_FromLong(found ? 1 : 0);
  });
}

PyMethodDef kMethods[] = {
    {"package_ident", &PackageIdent, METH_NOARGS,
     "Version independent package key\n\n        Returns:\n            tuple"},
    {"load_control_from_zarn", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&LoadControlFromZarn)),
     METH_VARARGS | METH_KEYWORDS,
     LOAD_SIGNATURE "\nLoad package attributes from the control file (utf8 encoded) included in ZARN zipfile fname)"},
    {nullptr, nullptr, 0, nullptr},
};

// Built on the first call and reused after that. Keeping kAttrs as the only list means that a new
// attribute needs no second table.
PyGetSetDef* GetSets() {
  static PyGetSetDef* defs = [] {
    // The braces zero the array, and the extra element stays zero as the terminator Python looks
    // for. It is not freed, since the type's properties go on pointing into it.
    auto* d = new PyGetSetDef[kAttrCount + 1]{};
    // The index stored here must match the row, as GetAttr and SetAttr look it up in kAttrs again.
    for (size_t i = 0; i < kAttrCount; ++i)
      d[i] = {kAttrs[i].name, &GetAttr, &SetAttr, kAttrs[i].doc, reinterpret_cast<void*>(static_cast<uintptr_t>(i))};
    return d;
  }();
  return defs;
}

// No getattro or setattro slot is set: the attributes are ordinary properties, found by Python's
// generic lookup through the getset table.
PPyObject MakePackageEntryType() {
  static PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&New)},
      {Py_tp_init, reinterpret_cast<void*>(&Init)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&Dealloc)},
      {Py_tp_repr, reinterpret_cast<void*>(&Repr)},
      {Py_tp_str, reinterpret_cast<void*>(&ToStr)},
      {Py_tp_methods, kMethods},
      {Py_tp_getset, GetSets()},
      {Py_tp_doc, const_cast<char*>("Zarn Package representation\nnewline")},
      {0, nullptr},
  };
  // The instance must be as large as TEntry to have room for the package pointer. Without
  // Py_TPFLAGS_BASETYPE the type cannot be subclassed.
  static PyType_Spec spec = {"pyzarnpackage.PackageEntry", static_cast<int>(sizeof(TEntry)), 0,
                             static_cast<unsigned>(Py_TPFLAGS_DEFAULT), slots};
  return PyMakeType(spec);
}

}  // namespace

// Queues the work for module initialisation and touches no Python object itself. The flag keeps a
// second call from queuing it again; it has no lock, so calls must not overlap.
void InstallPyZarnPackageModule() {
  static bool done = false;
  if (done) return;
  done = true;
  NativeModuleSlot(TZarnNativeModule::pyzarnpackage).afterInit.push_back([](TPythonModule& m) {
    PySetModuleDocAndType(m.Module(), "Module to represent zarn package as a python class", "PackageEntry",
                          &MakePackageEntryType);
  });
}

}  // namespace zarn
