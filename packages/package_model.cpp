/*
 * Keeps a package's metadata as one ordered JSON object of attributes and moves it between memory,
 * control text, a source directory and an archive. The typed getters and setters are thin views
 * over that object, and their changes pass through SetAttribute, which keeps modified_ current.
 * Loading runs from LoadFromPath through Clear, LoadControl and LoadControlFromText to
 * SetAttributesFromDoc, so later values overwrite the cleared defaults. Saving renders the
 * attributes with ControlAsText, compares that text with what is already at the target, and writes
 * when it differs. localPath_ and sourcesPath_ remember where the package came from and supply the
 * location when a caller passes an empty path.
 */
#include "packages/uzarnpackage.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/control_block.h"
#include "core/atomic_file.h"
#include "core/json_utils.h"
#include "core/names_dates.h"
#include "connections/uZarnNotifications.h"
#include "core/zarnutils.h"
#include "packages/package_internal.h"
#include "packages/package_zip.h"

namespace zarn {

namespace fs = std::filesystem;
using pkgint::SFmt;

// The order here is also the order of lines in the text from ControlAsText: these come first, then
// the optional attributes, then the signature ones.
const TStringArray kControlHeadAttributes = {"package", "version", "architecture", "section",
                                             "priority"};
const TStringArray kControlOptionalAttributes = {
    "name", "categories", "maintainer", "description", "depends", "conflicts", "maturity",
    "locale", "target_os", "min_zarn_version", "sources", "installed_size", "impacted_process",
    "description_fr", "description_pl", "description_de", "description_es", "description_pt",
    "description_it", "description_nl", "description_ru", "audit_schedule", "editor", "keywords",
    "licence", "homepage", "package_uuid", "valid_from", "valid_until", "forced_install_on",
    "changelog", "min_os_version", "max_os_version", "icon_sha256sum"};
// AllControlAttributes leaves out "signature" from this list, and ControlAsText then adds it last
// under a rule of its own.
const TStringArray kControlSignatureAttributes = {"signer", "signer_fingerprint", "signature",
                                                  "signature_date", "signed_attributes"};
// These describe the archive file rather than its content, so ControlAsText writes them just when
// asked for index attributes, and a save, which does not ask, keeps them out of the control.
const TStringArray kIndexOnlyAttributes = {"filename", "size", "md5sum"};
const TStringArray kArchitectures = {"armhf", "arm", "x86", "arm64", "x64", "all"};
const TStringArray kDefaultExcludedNames = {
    ".svn", ".git", "setup.pyc", "update_package.pyc", "__pycache__/setup.cpython-39.pyc",
    "__pycache__/update_package.cpython-39.pyc"};
const TStringArray kStoredExtensions = {".msi", ".jpg", ".zip", ".z",  ".7z",   ".gz",  ".png", ".mp4",
                                        ".exe", ".cab", ".bz2", ".deb", ".rpm", ".msix", ".dat"};
const TStringArray kStrippedMembers = {"setup.py",
                                       "update_package.py",
                                       "ZARN/control",
                                       "ZARN/manifest.sha256",
                                       "ZARN/signature.sha256",
                                       "ZARN/certificate.crt",
                                       "ZARN/icon.png"};

// Built once on the first call and shared afterwards by reference; a caller that wants to extend
// the list has to copy it, as ControlAsText does.
const TStringArray& AllControlAttributes() {
  static const TStringArray all = [] {
    TStringArray a = kControlHeadAttributes;
    a.insert(a.end(), kControlOptionalAttributes.begin(), kControlOptionalAttributes.end());
    // With "signature" skipped, Clear does not create that key, so its mere presence tells
    // ControlAsText that a signature was set.
    for (const auto& s : kControlSignatureAttributes)
      if (s != "signature") a.push_back(s);
    return a;
  }();
  return all;
}

const char* PackageScriptFileName(TPackageScript script) {
  return script == psSetup ? "setup.py" : "update_package.py";
}

namespace {

using pkgint::IsDir;
using pkgint::IsFile;
using pkgint::FullPath;
// Guards gProgress, which can be replaced by one thread while another fetches it.
std::mutex gProgressLock;
std::shared_ptr<IProgressNotification> gProgress;

// Strings come back without JSON quotes and null becomes an empty string; other types are rendered
// by JsonText. Getters and control text rely on this to treat null and "" alike.
std::string ValueText(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return JsonText(v);
}

// Returns false and leaves out untouched when the file cannot be opened. Binary mode keeps line
// breaks and NUL bytes as stored, which the NUL check in LoadControl needs for its line count.
bool ReadWholeFile(const std::string& path, std::string& out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out.assign(std::istreambuf_iterator<char>(f), {});
  return true;
}
}  // namespace

void SetPackageProgressNotification(std::shared_ptr<IProgressNotification> progress) {
  std::lock_guard<std::mutex> g(gProgressLock);
  gProgress = std::move(progress);
}
// Returns a shared copy, so a notification already fetched stays alive when another thread
// replaces it. The default is obtained with the lock held, and since std::mutex is not recursive,
// DefaultProgressNotification must not call back into this pair of functions.
std::shared_ptr<IProgressNotification> PackageProgressNotification() {
  std::lock_guard<std::mutex> g(gProgressLock);
  return gProgress ? gProgress : DefaultProgressNotification();
}

// ---- Construction -----------------------------------------------------------

TZarnPackage::TZarnPackage() { Clear(); }

// The values go in through SetAttribute, so a new package already counts as modified when an
// argument differs from the blank default, as version "0" does.
IZarnPackagePtr TZarnPackage::Create(const std::string& package, const std::string& version,
                                     const std::string& section) {
  auto p = std::make_shared<TZarnPackage>();
  p->SetAttribute("package", package);
  p->SetAttribute("version", version);
  p->SetAttribute("section", section);
  return p;
}

// The result of the load is dropped: a path without a control still gives a package, holding the
// defaults from Clear. The arguments given to Create do not survive, because LoadFromPath clears
// first.
IZarnPackagePtr TZarnPackage::CreateFromPath(const std::string& path) {
  auto p = Create("", "0", "base");
  p->LoadFromPath(path, false, false);
  return p;
}

IZarnPackagePtr TZarnPackage::CreateFromDoc(const Json& doc) {
  auto p = Create("", "0", "base");
  p->LoadFromDoc(doc);
  return p;
}

// Gives the control attributes blank values, so HasAttribute is true for them even when nothing
// was loaded. The paths are left alone on purpose: LoadFromPath with an empty path clears first
// and then still needs them in ControlOwnLocation. modified_ restarts here, so a load that brings
// in new values sets it again.
void TZarnPackage::Clear() {
  attributes_ = Json::object();
  for (const auto& n : AllControlAttributes()) attributes_[n] = "";
  attributes_["architecture"] = "all";
  attributes_["priority"] = "optional";
  attributes_["installed_size"] = "";
  modified_ = false;
  scriptTexts_[0].clear();
  scriptTexts_[1].clear();
}

// ---- Attributes -------------------------------------------------------------

bool TZarnPackage::TryGetAttribute(const std::string& name, Json& value, const Json& def) {
  auto it = attributes_.find(name);
  if (it == attributes_.end()) {
    value = def;
    return false;
  }
  value = *it;
  return true;
}

// Yields def when the name is absent; a stored blank string counts as present and is returned as
// it is.
Json TZarnPackage::GetAttribute(const std::string& name, const Json& def) {
  Json v;
  TryGetAttribute(name, v, def);
  return v;
}

Json TZarnPackage::GetAttributeValue(const std::string& name) { return GetAttribute(name, nullptr); }

bool TZarnPackage::HasAttribute(const std::string& name) { return attributes_.contains(name); }

bool TZarnPackage::HasAttributes(const TStringArray& names) {
  for (const auto& n : names)
    if (!HasAttribute(n)) return false;
  return true;
}

// Returns whether the name existed before the call, not whether something changed. Null deletes an
// existing attribute and is ignored for an absent one, so null is not stored by this route. With
// addWhenMissing false, an unknown name is left out.
bool TZarnPackage::SetAttribute(const std::string& name, const Json& value, bool addWhenMissing) {
  auto it = attributes_.find(name);
  bool present = it != attributes_.end();
  if (present && value.is_null()) {
    DeleteAttribute(name);
    return true;
  }
  if (present || (addWhenMissing && !value.is_null())) {
    // The type is compared as well, so replacing the string "5" by the number 5 counts as a change
    // whatever SOEquals makes of the two values.
    if (!present || !SOEquals(*it, value) || it->type() != value.type()) modified_ = true;
    attributes_[name] = value;
  }
  return present;
}

bool TZarnPackage::SetAttribute(const std::string& name, const Json& value) {
  return SetAttribute(name, value, true);
}

// Takes a flat list of alternating names and values: ["size", 10, "filename", null] sets size and
// deletes filename. Anything but a non-empty array is ignored, and an odd length throws before the
// first pair is applied.
void TZarnPackage::SetAttributesFromArray(const Json& pairs) {
  if (!pairs.is_array() || pairs.empty()) return;
  if (pairs.size() % 2 != 0)
    throw EZarnPackage("Odd number of arguments sent to SetAttributesFromArray");
  for (size_t i = 0; i < pairs.size(); i += 2) SetAttribute(ValueText(pairs[i]), pairs[i + 1], true);
}

// Merges doc into the present attributes, with null meaning delete, and keeps the order of
// existing keys while new ones go to the end. Returns false for an empty or non-object doc, true
// otherwise, even if no value changed.
bool TZarnPackage::SetAttributesFromDoc(const Json& doc) {
  if (!doc.is_object() || doc.empty()) return false;
  // SetAttribute per key, with one index of the keys: the ordered object searches
  // linearly, which made a control text of many keys quadratic.
  auto& members = static_cast<Json::object_t::Container&>(attributes_.get_ref<Json::object_t&>());
  // Maps a key to its position rather than to a reference or pointer, because appending to members
  // can reallocate the vector and move its elements.
  std::unordered_map<std::string, size_t> at;
  at.reserve(members.size() + doc.size());
  for (size_t i = 0; i < members.size(); ++i) at.emplace(members[i].first, i);
  // Runs parallel to members, so each append below must also push a flag here. Deletions are only
  // marked during the loop; erasing at once would shift later elements and make the positions in
  // the index wrong.
  std::vector<char> drop(members.size(), 0);
  bool dropping = false;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const Json& value = it.value();
    auto found = at.find(it.key());
    if (found == at.end()) {
      if (value.is_null()) continue;
      // The size is taken before the append, so it is the position the new element is about to
      // get.
      at.emplace(it.key(), members.size());
      members.emplace_back(it.key(), value);
      drop.push_back(0);
      modified_ = true;
      continue;
    }
    if (drop[found->second]) continue;
    Json& slot = members[found->second].second;
    if (value.is_null()) {
      drop[found->second] = 1;
      dropping = modified_ = true;
      continue;
    }
    if (!SOEquals(slot, value) || slot.type() != value.type()) modified_ = true;
    slot = value;
  }
  if (dropping) {
    // The survivors are moved into a fresh object in one pass, which keeps their order and avoids
    // shifting the tail once per deleted key.
    Json kept = Json::object();
    auto& out = static_cast<Json::object_t::Container&>(kept.get_ref<Json::object_t&>());
    out.reserve(members.size());
    for (size_t i = 0; i < members.size(); ++i)
      if (!drop[i]) out.emplace_back(members[i].first, std::move(members[i].second));
    attributes_ = std::move(kept);
  }
  return true;
}

void TZarnPackage::LoadFromArray(const Json& pairs) {
  Clear();
  SetAttributesFromArray(pairs);
}

bool TZarnPackage::LoadFromDoc(const Json& doc) {
  Clear();
  return SetAttributesFromDoc(doc);
}

bool TZarnPackage::DeleteAttribute(const std::string& name) {
  bool removed = attributes_.erase(name) > 0;
  if (removed) modified_ = true;
  return removed;
}

int TZarnPackage::DeleteAttributes(const TStringArray& names) {
  int n = 0;
  for (const auto& s : names)
    if (DeleteAttribute(s)) ++n;
  return n;
}

// Hands out the live object, not a copy: edits made through this reference take effect at once but
// do not set modified_.
Json& TZarnPackage::AttributesDoc() { return attributes_; }
std::string TZarnPackage::AsJson(int indent) { return DumpJson(attributes_, indent); }

// The default covers an absent name, a null and a blank string alike, which matters because Clear
// stores blanks.
std::string TZarnPackage::GetAttributeString(const std::string& name, const std::string& def) {
  std::string s = ValueText(GetAttributeValue(name));
  return s.empty() ? def : s;
}

// The default applies just when the name is absent; a blank attribute gives an empty list instead.
// Empty items are dropped, so "a,,b" yields a and b.
TStringArray TZarnPackage::GetAttributeArray(const std::string& name, const TStringArray& def) {
  if (!HasAttribute(name)) return def;
  TStringArray out;
  for (auto& item : StrSplit(ValueText(GetAttributeValue(name)), ",", false))
    if (!item.empty()) out.push_back(item);
  return out;
}

// Accepts integers, floats and numeric strings, and falls back to def for anything else or outside
// the 32-bit range. A float is cut toward zero, so 3.9 gives 3.
int32_t TZarnPackage::GetAttributeInt(const std::string& name, int32_t def) {
  Json v = GetAttributeValue(name);
  try {
    if (v.is_number_integer()) {
      int64_t i = v.get<int64_t>();
      if (i < INT32_MIN || i > INT32_MAX) return def;
      return static_cast<int32_t>(i);
    }
    if (v.is_number_float()) {
      double d = v.get<double>();
      // Written as a negated range test so that NaN, for which both comparisons are false, also
      // ends in def; converting it to an integer would be undefined.
      if (!(d >= INT32_MIN && d <= INT32_MAX)) return def;
      return static_cast<int32_t>(d);
    }
    if (v.is_string()) {
      std::string s = v.get<std::string>();
      size_t pos = 0;
      // stoll throws for text without a leading number or beyond 64 bits, and the catch below
      // turns that into def. It also stops quietly at the first foreign character, hence the check
      // on pos: "12abc" stops at 2 of 5 and is refused.
      long long i = std::stoll(s, &pos);
      if (pos != s.size() || i < INT32_MIN || i > INT32_MAX) return def;
      return static_cast<int32_t>(i);
    }
  } catch (const std::exception&) {
  }
  return def;
}

void TZarnPackage::SetAttributeInt(const std::string& name, int32_t value) { SetAttribute(name, value); }
void TZarnPackage::SetAttributeString(const std::string& name, const std::string& value) {
  SetAttribute(name, value);
}
// Stored as one comma-joined string, so an element that itself contains a comma comes back from
// GetAttributeArray as two.
void TZarnPackage::SetAttributeArray(const std::string& name, const TStringArray& value) {
  SetAttribute(name, StrJoin(",", value));
}

// ---- Typed accessors --------------------------------------------------------

std::string TZarnPackage::GetDescription(const std::string& language) {
  // A blank translation counts as missing, so the general description is used for a language whose
  // attribute exists but was never filled.
  std::string s = language.empty() ? "" : GetAttributeString("description_" + language);
  return s.empty() ? GetAttributeString("description") : s;
}
std::string TZarnPackage::GetDescription() { return GetAttributeString("description"); }
std::string TZarnPackage::GetFilename() { return GetAttributeString("filename"); }
TStringArray TZarnPackage::GetImpactedProcess() { return GetAttributeArray("impacted_process"); }
TStringArray TZarnPackage::GetLocale() { return GetAttributeArray("locale"); }
// The default is applied on reading; the stored attribute stays blank and is written blank to the
// control text.
std::string TZarnPackage::GetMaturity() { return GetAttributeString("maturity", "PROD"); }
std::string TZarnPackage::GetMaxOsVersion() { return GetAttributeString("max_os_version"); }
std::string TZarnPackage::GetMd5sum() { return GetAttributeString("md5sum"); }
std::string TZarnPackage::GetMinOsVersion() { return GetAttributeString("min_os_version"); }
std::string TZarnPackage::GetPackageUUID() { return GetAttributeString("package_uuid"); }
std::string TZarnPackage::GetSignature() { return GetAttributeString("signature"); }
TDateTime TZarnPackage::GetSignatureDate() {
  std::string s = GetAttributeString("signature_date");
  try {
    // The length picks the parser: 2024-01-02T03:04:05 has 19 characters and is read as ISO, while
    // 15 or fewer are taken as the compact form. A value the parser rejects with an exception
    // gives 0.
    if (s.size() > 15) return IsoStrToDateTime(s);
    return CompactStrToDateTime(s);
  } catch (const std::exception&) {
    return 0;
  }
}
TStringArray TZarnPackage::GetSignedAttributes() { return GetAttributeArray("signed_attributes"); }
std::string TZarnPackage::GetSigner() { return GetAttributeString("signer"); }
std::string TZarnPackage::GetSignerFingerprint() { return GetAttributeString("signer_fingerprint"); }
int64_t TZarnPackage::GetSize() {
  Json v = GetAttributeValue("size");
  // A JSON integer is returned at 64-bit width, without the 32-bit limit of GetAttributeInt.
  if (v.is_number_integer()) return v.get<int64_t>();
  return GetAttributeInt("size", 0);
}
TStringArray TZarnPackage::GetTags() { return GetAttributeArray("tags"); }
std::string TZarnPackage::GetTargetOs() { return GetAttributeString("target_os", "all"); }
TStringArray TZarnPackage::GetArchitecture() { return GetAttributeArray("architecture"); }
std::string TZarnPackage::GetPackage() { return GetAttributeString("package"); }
std::string TZarnPackage::GetSection() { return GetAttributeString("section"); }
std::string TZarnPackage::GetVersion() { return GetAttributeString("version"); }
std::string TZarnPackage::GetIconSha256sum() { return GetAttributeString("icon_sha256sum"); }
TStringArray TZarnPackage::GetConflicts() { return GetAttributeArray("conflicts"); }
TStringArray TZarnPackage::GetDepends() { return GetAttributeArray("depends"); }

void TZarnPackage::SetDescription(const std::string& language, const std::string& value) {
  SetAttribute("description_" + language, value);
}
void TZarnPackage::SetDescription(const std::string& value) { SetAttribute("description", value); }
void TZarnPackage::SetFilename(const std::string& v) { SetAttribute("filename", v); }
void TZarnPackage::SetImpactedProcess(const TStringArray& v) { SetAttributeArray("impacted_process", v); }
void TZarnPackage::SetLocale(const TStringArray& v) { SetAttributeArray("locale", v); }
void TZarnPackage::SetMaturity(const std::string& v) { SetAttribute("maturity", v); }
void TZarnPackage::SetMaxOsVersion(const std::string& v) { SetAttribute("max_os_version", v); }
void TZarnPackage::SetMd5sum(const std::string& v) { SetAttribute("md5sum", v); }
void TZarnPackage::SetMinOsVersion(const std::string& v) { SetAttribute("min_os_version", v); }
void TZarnPackage::SetPackageUUID(const std::string& v) { SetAttribute("package_uuid", v); }
void TZarnPackage::SetSignature(const std::string& v) { SetAttribute("signature", v); }
void TZarnPackage::SetSignatureDate(TDateTime v) {
  SetAttribute("signature_date", DateTimeToIsoStr(v, false, false, true));
}
void TZarnPackage::SetSignedAttributes(const TStringArray& v) { SetAttributeArray("signed_attributes", v); }
void TZarnPackage::SetSigner(const std::string& v) { SetAttribute("signer", v); }
void TZarnPackage::SetSignerFingerprint(const std::string& v) { SetAttribute("signer_fingerprint", v); }
void TZarnPackage::SetSize(int64_t v) { SetAttribute("size", v); }
void TZarnPackage::SetTags(const TStringArray& v) { SetAttributeArray("tags", v); }
void TZarnPackage::SetTargetOs(const std::string& v) { SetAttribute("target_os", v); }
void TZarnPackage::SetArchitecture(const TStringArray& v) { SetAttributeArray("architecture", v); }
void TZarnPackage::SetPackage(const std::string& v) { SetAttribute("package", v); }
void TZarnPackage::SetSection(const std::string& v) { SetAttribute("section", v); }
void TZarnPackage::SetVersion(const std::string& v) { SetAttribute("version", v); }
void TZarnPackage::SetIconSha256sum(const std::string& v) { SetAttribute("icon_sha256sum", v); }
void TZarnPackage::SetConflicts(const TStringArray& v) { SetAttributeArray("conflicts", v); }
void TZarnPackage::SetDepends(const TStringArray& v) { SetAttributeArray("depends", v); }

// ---- Fields -----------------------------------------------------------------

std::string TZarnPackage::GetRepoName() { return repoName_; }
void TZarnPackage::SetRepoName(const std::string& v) { repoName_ = v; }
// The enum value is the array index, and Clear empties slots 0 and 1, so a further script kind
// would need a change there too.
std::string TZarnPackage::GetScriptText(TPackageScript s) { return scriptTexts_[static_cast<int>(s)]; }
// Does not touch modified_, which follows the attributes alone.
void TZarnPackage::SetScriptText(TPackageScript s, const std::string& t) {
  scriptTexts_[static_cast<int>(s)] = t;
}
std::string TZarnPackage::GetSetupScriptText() { return GetScriptText(psSetup); }
void TZarnPackage::SetSetupScriptText(const std::string& t) { SetScriptText(psSetup, t); }
std::string TZarnPackage::GetLocalPath() { return localPath_; }
void TZarnPackage::SetLocalPath(const std::string& p) { localPath_ = p; }
std::string TZarnPackage::GetSourcesPath() { return sourcesPath_; }
void TZarnPackage::SetSourcesPath(const std::string& p) { sourcesPath_ = p; }
bool TZarnPackage::GetModified() { return modified_; }
// Shares ownership, so the object lives at least until it is replaced here or the package goes
// away. A shared_ptr<void> still runs the deleter of the original type.
void TZarnPackage::SetLinkedObject(std::shared_ptr<void> object) { linked_ = std::move(object); }
void TZarnPackage::SetArchiveContent(const std::string& bytes) { archiveContent_ = bytes; }

// ---- Control text -----------------------------------------------------------

std::string TZarnPackage::ControlAsText(bool withIndexAttributes, bool withSignature) {
  // Attributes outside these lists are not written, and a listed one that is missing appears with
  // a blank value.
  TStringArray keys = AllControlAttributes();
  if (withIndexAttributes) keys.insert(keys.end(), kIndexOnlyAttributes.begin(), kIndexOnlyAttributes.end());
  std::string out;
  // Builds one "key: value" entry. Line breaks inside a value become a newline plus a space,
  // marking a continuation: "a\r\nb\rc" turns into a, then " b", then " c". Without the space, the
  // next line of a value could be read as a new key.
  auto line = [&](const std::string& key, const Json& v) {
    std::string value = ValueText(v);
    // A final line break would leave an empty line, which ends the block on reading.
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    std::string norm;
    for (size_t i = 0; i < value.size(); ++i) {
      char c = value[i];
      if (c == '\r') {
        // Skips the second half of a CR LF pair, which would otherwise count as two breaks.
        if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        norm += "\n ";
      } else if (c == '\n') {
        norm += "\n ";
      } else {
        norm += c;
      }
    }
    std::string k = key;
    // Pads short keys so the colons line up; "package" gets 11 spaces, and "signer_fingerprint",
    // at exactly 18 characters, gets none.
    if (k.size() < 18) k.append(18 - k.size(), ' ');
    out += k + ": " + norm + "\n";
  };
  for (const auto& k : keys) line(k, GetAttributeValue(k));
  Json sig;
  // The lookup has to stand first because it also fills sig; with the operands swapped,
  // withSignature would skip it and write a blank signature over a real one.
  if (TryGetAttribute("signature", sig, nullptr) || withSignature) line("signature", sig);
  return TrimControl(out);
}

std::string TZarnPackage::ControlAsText() { return ControlAsText(false, false); }

// Merges the first block over the current attributes and ignores further blocks. Names absent from
// the text keep their old values, so callers wanting a clean load go through LoadFromControlText
// or LoadFromPath.
bool TZarnPackage::LoadControlFromText(const std::string& text, bool) {
  Json blocks = ParsePackagesIndex(text);
  if (!blocks.is_array() || blocks.empty()) return false;
  SetAttributesFromDoc(blocks[0]);
  return true;
}

bool TZarnPackage::LoadFromControlText(const std::string& text) {
  Clear();
  return LoadControlFromText(text, false);
}

// The source directory wins over the archive when both exist. Paths that no longer exist on disk
// are passed over, and an empty result makes SaveControlToFile throw.
std::string TZarnPackage::ControlOwnLocation() {
  if (IsDir(sourcesPath_)) return sourcesPath_;
  if (IsFile(localPath_)) return localPath_;
  return "";
}

namespace {
// Takes the 32 characters between an underscore and the ".zarn" ending, or gives "" if the name
// has no such tail. Positions count from the end, so a full path works too: with 50 characters the
// underscore is at 12, the digest at 13 to 44 and the extension from 45. The characters are not
// checked to be hexadecimal.
std::string Md5FromCacheName(const std::string& name) {
  if (name.size() <= 37 || !name.ends_with(".zarn")) return "";
  if (name[name.size() - 38] != '_') return "";
  return name.substr(name.size() - 37, 32);
}
}  // namespace

// Reads the control from an archive or a directory without clearing first, then brings size,
// filename and the paths in line with that source. Returns false when no control is found or its
// text holds no record. In the first case the attributes other than size and filename stay as they
// were.
bool TZarnPackage::LoadControl(const std::string& pathIn, bool computeMd5, bool keepControlLines) {
  std::string path = pathIn.empty() ? ControlOwnLocation() : pathIn;
  std::string text;
  bool found = false, isArchive = false;
  if (IsFile(path)) {
    found = pkgint::ZipFileReadMember(path, "ZARN/control", text);
    isArchive = true;
  } else if (IsDir(path) && IsFile(JoinPath({path, "ZARN", "control"}))) {
    std::string control = JoinPath({path, "ZARN", "control"});
    std::error_code ec;
    uint64_t size = fs::file_size(control, ec);
    // The size is checked before reading, so the whole file is not pulled into memory first.
    if (!ec) pkgint::CheckMemberSize(control, "ZARN/control", size);
    found = ReadWholeFile(control, text);
  }
  if (!found) {
    // With no control there is no current source, so the file details and both paths are dropped
    // rather than left pointing at an earlier one.
    DeleteAttributes({"size", "filename"});
    localPath_.clear();
    sourcesPath_.clear();
    return false;
  }
  // A binary control would read as no record at all, silently.
  if (size_t nul = text.find('\0'); nul != std::string::npos)
    throw EZarnBadControl(SFmt("The control file ZARN/control of %s is not text: a NUL byte at line %s.",
                               {path, std::to_string(1 + std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(nul), '\n'))}));
  // Must run before the file details are set below, so that the measured size and filename replace
  // any the control text carries.
  bool result = LoadControlFromText(text, keepControlLines);
  if (isArchive) {
    // Without computeMd5 the digest is taken from the file name, which avoids reading the archive;
    // a name without one leaves md5sum blank.
    std::string md5 = computeMd5 ? HashFile(path, hfMd5) : Md5FromCacheName(path);
    std::error_code ec;
    int64_t size = static_cast<int64_t>(fs::file_size(path, ec));
    SetAttributesFromArray(Json::array({"md5sum", md5, "size", size, "filename",
                                        fs::path(path).filename().string()}));
    localPath_ = FullPath(path);
  } else {
    // Null removes size and filename, which have no meaning for a directory and may remain from an
    // earlier load.
    SetAttributesFromArray(Json::array({"size", nullptr, "filename", nullptr}));
    localPath_.clear();
    sourcesPath_ = FullPath(path);
  }
  return result;
}

bool TZarnPackage::LoadFromPath(const std::string& path, bool computeMd5, bool keepControlLines) {
  Clear();
  return LoadControl(path, computeMd5, keepControlLines);
}

// Writes the control into an archive or a directory. With overwrite false it throws when a
// different control is there, but an identical one is accepted without writing. previous receives
// the package found at the target, or null if there was none or nothing changed.
void TZarnPackage::SaveControlToFile(const std::string& pathIn, bool overwrite,
                                     IZarnPackagePtr* previous) {
  std::string path = pathIn.empty() ? ControlOwnLocation() : pathIn;
  if (path.empty())
    throw Exception("Needs a zarn package directory root or ZarnPackage filename to save control to");
  // Taken from the path as given, before FullPath replaces it: a trailing separator is how a
  // caller asks for a directory that does not exist yet.
  bool trailingSep = path.back() == '/' || path.back() == '\\';
  path = FullPath(path);
  auto prev = Create("", "0", "base");
  bool hasPrev = prev->LoadFromPath(path, false, false);
  std::string text = ControlAsText();
  // Both sides use the text without index attributes, so a difference in size, file name or md5sum
  // alone does not cause a write.
  bool changed = !hasPrev || prev->ControlAsText() != text;
  if (!overwrite && hasPrev && changed)
    throw Exception(SFmt("control file already exist in ZARN file %s", {path}));
  if (previous) *previous = hasPrev ? prev : nullptr;
  modified_ = false;
  if (!changed) {
    if (previous) *previous = nullptr;
    return;
  }
  // An existing directory, or a path given with a trailing separator, gets a ZARN folder; any
  // other path is treated as an archive.
  if (!IsDir(path) && !trailingSep) {
    // The name is compared in lower case, so a member stored as "ZARN/Control" matches as well.
    RewriteArchive(path, [](const std::string& n) { return LowerCase(n) == "zarn/control"; },
                   {{"ZARN/control", text}});
    if (localPath_.empty()) localPath_ = path;
  } else {
    std::string zarnDir = JoinPath({path, "ZARN"});
    std::error_code ec;
    fs::create_directories(zarnDir, ec);
    WriteFileAtomic(JoinPath({zarnDir, "control"}), text);
    // Set just when still empty, so saving a copy elsewhere does not redirect a package that
    // already has a source directory.
    if (sourcesPath_.empty()) sourcesPath_ = path;
  }
}

}  // namespace zarn
