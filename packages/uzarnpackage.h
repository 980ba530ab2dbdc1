// The package model: control attributes of one package plus, optionally, its
// archive (".zarn" zip) and its unzipped sources folder; the control file; the
// build, signing, manifest and checks of archives and sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/jynstrings.h"
#include "core/progress_notification.h"
#include "core/zarn_errors.h"
#include "core/zarn_json.h"
#include "crypto/uzarncrypto.h"
#include "packages/uVersion.h"

namespace zarn {

// All of these take EZarnException as their parent, so a handler for that one type covers every
// failure kind listed here, while a caller that must tell a bad signature from a damaged file can
// catch the narrower type first.
ZARN_DECLARE_EXCEPTION(EZarnBadControl, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnPackage, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnPackageSignError, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnNotSourcesDirPackage, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnNotAPackage, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnNotSigned, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnMissingCertificate, EZarnException);
ZARN_DECLARE_EXCEPTION(SSLVerifyException, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnMissingLocalZarnFile, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnBadCertificate, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnBadSetup, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnBadSignature, EZarnException);
ZARN_DECLARE_EXCEPTION(EZarnCorruptedFiles, EZarnException);

// The enumerators count from 0, so psSetup is 0 and psUpdatePackage is 1, and TZarnPackage keeps
// an array of exactly two script texts. A third script kind needs that array widened along with
// this enum. The using declaration below lets callers write psSetup without the enum's name.
enum class TPackageScript { psSetup, psUpdatePackage };
using enum TPackageScript;
const char* PackageScriptFileName(TPackageScript script);

// The three control lists hold 5 + 34 + 5 = 44 names, and leaving out "signature" gives the 43 of
// AllControlAttributes; an attribute added to one of them changes these totals. The arrays are
// defined in another translation unit, so a static initializer elsewhere must not read them: C++
// does not order initialization between units, and they may not be constructed yet.
extern const TStringArray kControlHeadAttributes;       // 5
extern const TStringArray kControlOptionalAttributes;   // 34
extern const TStringArray kControlSignatureAttributes;  // 5
// These describe the archive as a finished file, which is why they stand apart from the control
// attributes: an MD5 written into the archive would change the very MD5 it states. ControlAsText
// has its own flag for index attributes.
extern const TStringArray kIndexOnlyAttributes;         // filename, size, md5sum
extern const TStringArray kArchitectures;               // 6
extern const TStringArray kDefaultExcludedNames;
extern const TStringArray kStoredExtensions;
extern const TStringArray kStrippedMembers;
// Head + optional + signature attributes without "signature": 43 names.
const TStringArray& AllControlAttributes();

// One comparison against an OS version. The operator is plain text, so the type itself does not
// limit it to known operators; code that reads it has to cope with an unexpected or empty one.
struct TVersionCondition {
  std::string op, version;
};
// Groups the comparisons that concern one OS, so a range with a lower and an upper bound is one
// element with two conditions, not two elements. The type also allows an empty condition list,
// which readers must not index blindly.
struct TOsVersionConditions {
  std::string os;
  std::vector<TVersionCondition> conditions;
};
using TOsVersionConditionsArray = std::vector<TOsVersionConditions>;

// Progress sink whose child steps show builds, signings and hashing; the process-wide
// DefaultProgressNotification unless one is set (nullptr restores it).
void SetPackageProgressNotification(std::shared_ptr<IProgressNotification> progress);
// Hands out shared ownership, so a long build that holds the result keeps a live sink even when
// SetPackageProgressNotification installs another one meanwhile. The setting is process-wide:
// changing it concerns every package, not one object.
std::shared_ptr<IProgressNotification> PackageProgressNotification();

// Whole-path exact name or wildcard mask ("?", "*" across separators, [set], [!set],
// ranges), tested with "/" and with "\" separators.
bool IsExcludedPath(std::string_view path, const TStringArray& masks, const TStringArray& names);
bool MatchesPathMask(std::string_view path, std::string_view mask);

// Unscoped with an int base, so the values pass straight into the int parameters of HashFile and
// HashFileDigests. For the list {hfMd5, hfSha256}, result 0 is the 32-digit MD5 and result 1 the
// 64-digit SHA-256. Failure shows as an empty string, not an exception, so test for "" before
// comparing: the digests of two unreadable files would compare equal.
enum : int { hfMd5 = 0, hfSha1 = 1, hfSha256 = 2 };
// Lower-case hex digest, read in chunks of at most 8 MiB; "" when unreadable.
std::string HashFile(const std::string& path, int algorithm,
                     IProgressNotification* progress = nullptr);
// The digests of the algorithms, in their order, from one read of the file (a
// thread per digest when there are several); all "" when unreadable.
std::vector<std::string> HashFileDigests(const std::string& path, const std::vector<int>& algorithms,
                                         IProgressNotification* progress = nullptr);

// Compact JSON of a manifest, sorted copy not made here. asciiOnly: non-ASCII as
// lower-case \u escapes with surrogate pairs; "/" never escaped.
std::string ManifestText(const Json& manifest, bool asciiOnly);
// Sorts entries by path bytes, then hash.
void SortManifest(Json& manifest);

// Works on name in place, unlike ChangeRequirementPrefix, which answers a new string. The prefixes
// are views, so do not pass a view into name itself: changing the string may move or overwrite the
// characters it points at.
bool ChangeNamePrefix(std::string& name, std::string_view newPrefix, std::string_view oldPrefix = {});
// The argument is const and the result separate, so a caller rewriting a dependency list has to
// store each result back.
std::string ChangeRequirementPrefix(const std::string& requirement, std::string_view newPrefix,
                                    std::string_view oldPrefix = {});

// Declared ahead so that the pointer alias exists before the class body, where SaveControlToFile
// already uses it.
class IZarnPackage;
using IZarnPackagePtr = std::shared_ptr<IZarnPackage>;

// The abstract face of a package: callers hold it through IZarnPackagePtr and TZarnPackage
// supplies the behaviour. Apart from the destructor everything is pure virtual, so a new method
// here must be implemented in each concrete class before it can be instantiated. Default arguments
// are taken from the static type of the call, so calls through this interface use the defaults
// written here, whatever an override declares.
class IZarnPackage {
 public:
  // Virtual so that destroying an object through an interface pointer also runs the destructor of
  // the concrete class and releases its strings and linked object.
  virtual ~IZarnPackage() = default;

  // Typed attributes
  virtual std::string GetDescription(const std::string& language) = 0;
  virtual std::string GetDescription() = 0;
  virtual std::string GetFilename() = 0;
  virtual TStringArray GetImpactedProcess() = 0;
  virtual TStringArray GetLocale() = 0;
  virtual std::string GetMaturity() = 0;
  virtual std::string GetMaxOsVersion() = 0;
  virtual std::string GetMd5sum() = 0;
  virtual std::string GetMinOsVersion() = 0;
  virtual std::string GetPackageUUID() = 0;
  virtual std::string GetSignature() = 0;
  virtual TDateTime GetSignatureDate() = 0;
  virtual TStringArray GetSignedAttributes() = 0;
  virtual std::string GetSigner() = 0;
  virtual std::string GetSignerFingerprint() = 0;
  // 64-bit, unlike GetAttributeInt, whose int32_t result ends at 2,147,483,647. An archive of 3
  // GiB is 3,221,225,472 bytes and fits only here, so read and write sizes with this pair and not
  // through the untyped integer accessors.
  virtual int64_t GetSize() = 0;
  virtual TStringArray GetTags() = 0;
  virtual std::string GetTargetOs() = 0;
  virtual TStringArray GetArchitecture() = 0;
  virtual std::string GetPackage() = 0;
  virtual std::string GetSection() = 0;
  virtual std::string GetVersion() = 0;
  virtual std::string GetIconSha256sum() = 0;
  virtual TStringArray GetConflicts() = 0;
  // Like the other list getters, this answers by value: appending to the result changes a copy and
  // leaves the package as it was. Use AddDepends, or hand the changed list to SetDepends.
  virtual TStringArray GetDepends() = 0;
  virtual void SetDescription(const std::string& language, const std::string& value) = 0;
  virtual void SetDescription(const std::string& value) = 0;
  virtual void SetFilename(const std::string& value) = 0;
  virtual void SetImpactedProcess(const TStringArray& value) = 0;
  virtual void SetLocale(const TStringArray& value) = 0;
  virtual void SetMaturity(const std::string& value) = 0;
  virtual void SetMaxOsVersion(const std::string& value) = 0;
  virtual void SetMd5sum(const std::string& value) = 0;
  virtual void SetMinOsVersion(const std::string& value) = 0;
  virtual void SetPackageUUID(const std::string& value) = 0;
  virtual void SetSignature(const std::string& value) = 0;
  virtual void SetSignatureDate(TDateTime value) = 0;
  virtual void SetSignedAttributes(const TStringArray& value) = 0;
  virtual void SetSigner(const std::string& value) = 0;
  virtual void SetSignerFingerprint(const std::string& value) = 0;
  virtual void SetSize(int64_t value) = 0;
  virtual void SetTags(const TStringArray& value) = 0;
  virtual void SetTargetOs(const std::string& value) = 0;
  virtual void SetArchitecture(const TStringArray& value) = 0;
  virtual void SetPackage(const std::string& value) = 0;
  virtual void SetSection(const std::string& value) = 0;
  virtual void SetVersion(const std::string& value) = 0;
  virtual void SetIconSha256sum(const std::string& value) = 0;
  virtual void SetConflicts(const TStringArray& value) = 0;
  virtual void SetDepends(const TStringArray& value) = 0;

  // Untyped attributes
  virtual int32_t GetAttributeInt(const std::string& name, int32_t def = 0) = 0;
  // The result alone does not tell whether the name was present: an empty string may be a stored
  // value or the default. Where the difference matters, ask HasAttribute or use TryGetAttribute.
  virtual std::string GetAttributeString(const std::string& name, const std::string& def = "") = 0;
  virtual TStringArray GetAttributeArray(const std::string& name, const TStringArray& def = {}) = 0;
  virtual void SetAttributeInt(const std::string& name, int32_t value) = 0;
  virtual void SetAttributeString(const std::string& name, const std::string& value) = 0;
  virtual void SetAttributeArray(const std::string& name, const TStringArray& value) = 0;
  virtual bool HasAttribute(const std::string& name) = 0;
  virtual bool HasAttributes(const TStringArray& names) = 0;
  virtual Json GetAttributeValue(const std::string& name) = 0;
  virtual Json GetAttribute(const std::string& name, const Json& def) = 0;
  // Presence and value come back separately, the first as the result and the second through the
  // value parameter, so a stored value that equals def can still be told from a missing one.
  virtual bool TryGetAttribute(const std::string& name, Json& value, const Json& def) = 0;
  // The caller decides here whether an unknown name may be added. The bool result is the one sign
  // of the outcome, so code that depends on the attribute being stored should look at it, in
  // particular when addWhenMissing is false.
  virtual bool SetAttribute(const std::string& name, const Json& value, bool addWhenMissing) = 0;
  virtual bool SetAttribute(const std::string& name, const Json& value) = 0;
  virtual void SetAttributesFromArray(const Json& pairs) = 0;
  virtual bool SetAttributesFromDoc(const Json& doc) = 0;
  virtual int DeleteAttributes(const TStringArray& names) = 0;
  virtual bool DeleteAttribute(const std::string& name) = 0;
  // A mutable reference, not a copy. Writes made through it run no setter at that moment, so do
  // not count on a setter's side effects for them, and do not keep the reference beyond the
  // package's lifetime.
  virtual Json& AttributesDoc() = 0;
  virtual std::string AsJson(int indent = -1) = 0;

  // Fields
  virtual std::string GetRepoName() = 0;
  virtual void SetRepoName(const std::string& value) = 0;
  virtual std::string GetScriptText(TPackageScript script) = 0;
  virtual void SetScriptText(TPackageScript script, const std::string& text) = 0;
  virtual std::string GetSetupScriptText() = 0;
  virtual void SetSetupScriptText(const std::string& text) = 0;
  // The local path and the sources path are separate fields because a package may have an archive,
  // an unzipped folder, both or neither. Setting one says nothing about the other, so code that
  // moves or replaces either has to consider both.
  virtual std::string GetLocalPath() = 0;
  virtual void SetLocalPath(const std::string& path) = 0;
  virtual std::string GetSourcesPath() = 0;
  virtual void SetSourcesPath(const std::string& path) = 0;
  // Read-only in this interface: there is no matching setter, so callers can query the flag but
  // not clear it directly.
  virtual bool GetModified() = 0;
  // Shared ownership of an object of any type; shared_ptr<void> still runs the deleter of the
  // original type. The interface has no getter for it, so its use is to keep something alive as
  // long as the package needs it. The object must not itself own a shared_ptr to this package: the
  // two would then keep each other alive and neither would be freed.
  virtual void SetLinkedObject(std::shared_ptr<void> object) = 0;
  // The string is a byte container, not text. Zip data contains zero bytes, so build the argument
  // with an explicit length; constructing it from a bare char pointer would cut it at the first
  // zero.
  virtual void SetArchiveContent(const std::string& bytes) = 0;

  // Control file
  virtual void Clear() = 0;
  virtual void LoadFromArray(const Json& pairs) = 0;
  virtual bool LoadFromDoc(const Json& doc) = 0;
  virtual bool LoadFromControlText(const std::string& text) = 0;
  // computeMd5 is off by default because an MD5 covers the complete file: asking for it costs a
  // full read, which adds up when many archives are loaded just for their control attributes.
  virtual bool LoadFromPath(const std::string& path, bool computeMd5 = false,
                            bool keepControlLines = false) = 0;
  virtual bool LoadControlFromText(const std::string& text, bool keepControlLines = false) = 0;
  virtual bool LoadControl(const std::string& path, bool computeMd5 = false,
                           bool keepControlLines = false) = 0;
  // overwrite has no default, so each call states whether an existing file may be replaced.
  // previous is an optional output: it points at a shared pointer that can receive a package, and
  // null means that the caller does not want it.
  virtual void SaveControlToFile(const std::string& path, bool overwrite,
                                 IZarnPackagePtr* previous = nullptr) = 0;
  // Two adjacent bools that the compiler cannot tell apart: the index attributes come first, the
  // signature second. Swapping them still compiles and yields a different control text.
  virtual std::string ControlAsText(bool withIndexAttributes, bool withSignature) = 0;
  virtual std::string ControlAsText() = 0;

  // Naming, identity, versions, conditions
  virtual TStringArray PackageIdent() = 0;
  virtual TVersion ParsedVersion() = 0;
  virtual std::string UpstreamVersion() = 0;
  virtual void SetUpstreamVersion(const std::string& text, bool increment) = 0;
  virtual std::string NewPackageUUID() = 0;
  virtual std::string PackageFileName(bool withMd5) = 0;
  virtual bool HasValidPackageName() = 0;
  virtual std::string PackageDirName() = 0;
  virtual std::string AsRequirement() = 0;
  virtual void IncrementVersion() = 0;
  virtual bool IsValidArchitecture() = 0;
  virtual void NormalizeOsConditions(bool fromMinMaxVersions) = 0;
  virtual TOsVersionConditionsArray OsConditions(bool strict) = 0;
  // Takes just the new prefix, whereas the free functions above also accept an old one. Renaming a
  // package without its dependencies leaves requirements with their former names, hence the
  // explicit flag; ChangeDependenciesPrefix covers the opposite case, where the package keeps its
  // own name.
  virtual bool ChangePackagePrefix(const std::string& newPrefix, bool alsoDependencies) = 0;
  virtual bool ChangeDependenciesPrefix(const std::string& newPrefix) = 0;
  virtual void AddDepends(const TStringArray& names) = 0;
  virtual void RemoveDepends(const TStringArray& names) = 0;
  virtual void AddConflicts(const TStringArray& names) = 0;
  virtual void RemoveConflicts(const TStringArray& names) = 0;
  virtual bool HasScript(TPackageScript script) = 0;
  virtual bool HasSetup() = 0;
  virtual bool HasUpdatePackage() = 0;
  virtual bool HasAnyScript() = 0;

  // Archives, signing, manifest
  virtual std::string BuildManagementPackage(const std::string& targetDir) = 0;
  // excludedNames is a pointer so that "not given" (null) differs from "exclude no names" (a
  // pointer to an empty array). excludedMasks is a reference and has no such third state: leaving
  // it out and passing an empty list are the same.
  virtual std::string BuildPackage(const std::string& targetDir = "",
                                   const TStringArray* excludedNames = nullptr,
                                   const TStringArray& excludedMasks = {}) = 0;
  // The signer is a reference, so signing cannot be requested without one, while the checking
  // methods take their checker as a pointer. keepSignatureDate must be spelled out here, though
  // SignPackage defaults it to false.
  virtual std::string SignControl(IZarnSigner& signer, bool keepSignatureDate) = 0;
  virtual std::string SignPackage(IZarnSigner& signer, bool keepSignatureDate = false,
                                  const TStringArray* excludedNames = nullptr,
                                  const TStringArray& excludedMasks = {}) = 0;
  // Every argument is required, and excludedNames is a reference here, so the "not given" state of
  // SignPackage does not exist: a caller who wants the usual exclusions has to pass them, and an
  // empty array means no names.
  virtual std::string SignSourcesFromManifest(IZarnSigner& signer, const TStringArray& excludedNames,
                                              const TStringArray& excludedMasks,
                                              bool updateScriptHashes) = 0;
  virtual void RemoveSignature() = 0;
  virtual std::string GetCertificatePEM() = 0;
  virtual std::string GetCertificateFile() = 0;
  virtual bool HasFile(const std::string& relativeName) = 0;
  virtual void UpdateIconSha256sum() = 0;
  // Fills `manifest` (an array): entries [path, sha256 or "" for an empty folder].
  virtual void BuildManifest(Json& manifest, const TStringArray* excludedNames,
                             const TStringArray& excludedMasks, const TStringArray& forbiddenNames,
                             IProgressNotification* progress = nullptr) = 0;

  // Checks, unzip, stripped packages
  virtual std::string CheckControlSignature(IZarnSignatureChecker* checker,
                                            bool ignoreValidityDates = false) = 0;
  // More than a check once deleteExtraFiles or createMissingDirs is set, because these ask for
  // changes in the sources folder. None of the three flags has a default, so each call shows
  // whether it may touch the disk; pass false for both to ask for a plain comparison.
  virtual TStringArray CheckCorruptedFiles(bool ignoreMissingFiles, bool deleteExtraFiles,
                                           bool createMissingDirs) = 0;
  // Both waivers default to false, the strict setting. Mind the order: a bare true as second
  // argument means ignoreMissingFiles here but ignoreValidityDates in CheckControlSignature, so
  // moving a call from one method to the other silently changes what is waived.
  virtual std::string CheckPackageSignature(IZarnSignatureChecker* checker,
                                            bool ignoreMissingFiles = false,
                                            bool ignoreValidityDates = false) = 0;
  // Offers a waiver for missing files but, unlike CheckPackageSignature, none for validity dates,
  // so a caller cannot ask to unzip with the dates ignored.
  virtual std::string UnzipPackage(const std::string& targetDir, IZarnSignatureChecker* checker,
                                   bool ignoreMissingFiles = false) = 0;
  // UnzipPackage's refusals and CheckPackageSignature's checks on a package file,
  // with every member read and hashed straight from the archive: nothing is
  // written. Paths in messages are shown below the archive's path. Answers the
  // signer certificate's SHA-256 fingerprint.
  virtual std::string CheckPackageArchive(IZarnSignatureChecker* checker, bool ignoreMissingFiles = false) = 0;
  // Answers the stripped archive as raw bytes, the form MergeStrippedPackage accepts.
  // MergeStrippedPackageFile takes a file name instead; since both parameters are strings, passing
  // bytes to the one or a path to the other compiles without a warning.
  virtual std::string GetStrippedPackage() = 0;
  virtual void MergeStrippedPackage(const std::string& bytes) = 0;
  virtual void MergeStrippedPackageFile(const std::string& fileName) = 0;
  virtual void DeleteSourcesDir() = 0;
};

// The concrete package. All its state sits in the private fields at the end: one JSON document for
// the attributes, and plain strings for the archive bytes, script texts, paths and repository
// name. Each override keyword makes the compiler reject a signature that has drifted from the
// interface, so change both declarations together.
class TZarnPackage : public IZarnPackage {
 public:
  // The factories answer the interface pointer, so callers own the package through shared
  // ownership from the start and need not name the concrete class again.
  static IZarnPackagePtr Create(const std::string& package, const std::string& version,
                                const std::string& section);
  static IZarnPackagePtr CreateFromPath(const std::string& path);
  static IZarnPackagePtr CreateFromDoc(const Json& doc);
  TZarnPackage();

  // Both GetDescription overloads are declared again here. Overriding just one would hide the
  // other for calls made on a TZarnPackage, because name lookup stops at the first class that
  // declares the name.
  std::string GetDescription(const std::string& language) override;
  std::string GetDescription() override;
  std::string GetFilename() override;
  TStringArray GetImpactedProcess() override;
  TStringArray GetLocale() override;
  std::string GetMaturity() override;
  std::string GetMaxOsVersion() override;
  std::string GetMd5sum() override;
  std::string GetMinOsVersion() override;
  std::string GetPackageUUID() override;
  std::string GetSignature() override;
  TDateTime GetSignatureDate() override;
  TStringArray GetSignedAttributes() override;
  std::string GetSigner() override;
  std::string GetSignerFingerprint() override;
  int64_t GetSize() override;
  TStringArray GetTags() override;
  std::string GetTargetOs() override;
  TStringArray GetArchitecture() override;
  std::string GetPackage() override;
  std::string GetSection() override;
  std::string GetVersion() override;
  std::string GetIconSha256sum() override;
  TStringArray GetConflicts() override;
  TStringArray GetDepends() override;
  void SetDescription(const std::string& language, const std::string& value) override;
  void SetDescription(const std::string& value) override;
  void SetFilename(const std::string& value) override;
  void SetImpactedProcess(const TStringArray& value) override;
  void SetLocale(const TStringArray& value) override;
  void SetMaturity(const std::string& value) override;
  void SetMaxOsVersion(const std::string& value) override;
  void SetMd5sum(const std::string& value) override;
  void SetMinOsVersion(const std::string& value) override;
  void SetPackageUUID(const std::string& value) override;
  void SetSignature(const std::string& value) override;
  void SetSignatureDate(TDateTime value) override;
  void SetSignedAttributes(const TStringArray& value) override;
  void SetSigner(const std::string& value) override;
  void SetSignerFingerprint(const std::string& value) override;
  void SetSize(int64_t value) override;
  void SetTags(const TStringArray& value) override;
  void SetTargetOs(const std::string& value) override;
  void SetArchitecture(const TStringArray& value) override;
  void SetPackage(const std::string& value) override;
  void SetSection(const std::string& value) override;
  void SetVersion(const std::string& value) override;
  void SetIconSha256sum(const std::string& value) override;
  void SetConflicts(const TStringArray& value) override;
  void SetDepends(const TStringArray& value) override;
  // The defaults repeat those of the interface and must stay equal to them. If they differed, the
  // same call would use one value through IZarnPackage and another through TZarnPackage.
  int32_t GetAttributeInt(const std::string& name, int32_t def = 0) override;
  std::string GetAttributeString(const std::string& name, const std::string& def = "") override;
  TStringArray GetAttributeArray(const std::string& name, const TStringArray& def = {}) override;
  void SetAttributeInt(const std::string& name, int32_t value) override;
  void SetAttributeString(const std::string& name, const std::string& value) override;
  void SetAttributeArray(const std::string& name, const TStringArray& value) override;
  bool HasAttribute(const std::string& name) override;
  bool HasAttributes(const TStringArray& names) override;
  Json GetAttributeValue(const std::string& name) override;
  Json GetAttribute(const std::string& name, const Json& def) override;
  bool TryGetAttribute(const std::string& name, Json& value, const Json& def) override;
  bool SetAttribute(const std::string& name, const Json& value, bool addWhenMissing) override;
  bool SetAttribute(const std::string& name, const Json& value) override;
  void SetAttributesFromArray(const Json& pairs) override;
  bool SetAttributesFromDoc(const Json& doc) override;
  int DeleteAttributes(const TStringArray& names) override;
  bool DeleteAttribute(const std::string& name) override;
  Json& AttributesDoc() override;
  std::string AsJson(int indent = -1) override;
  std::string GetRepoName() override;
  void SetRepoName(const std::string& value) override;
  std::string GetScriptText(TPackageScript script) override;
  void SetScriptText(TPackageScript script, const std::string& text) override;
  std::string GetSetupScriptText() override;
  void SetSetupScriptText(const std::string& text) override;
  std::string GetLocalPath() override;
  void SetLocalPath(const std::string& path) override;
  std::string GetSourcesPath() override;
  void SetSourcesPath(const std::string& path) override;
  bool GetModified() override;
  void SetLinkedObject(std::shared_ptr<void> object) override;
  void SetArchiveContent(const std::string& bytes) override;
  void Clear() override;
  void LoadFromArray(const Json& pairs) override;
  bool LoadFromDoc(const Json& doc) override;
  bool LoadFromControlText(const std::string& text) override;
  bool LoadFromPath(const std::string& path, bool computeMd5 = false, bool keepControlLines = false) override;
  bool LoadControlFromText(const std::string& text, bool keepControlLines = false) override;
  bool LoadControl(const std::string& path, bool computeMd5 = false, bool keepControlLines = false) override;
  void SaveControlToFile(const std::string& path, bool overwrite, IZarnPackagePtr* previous = nullptr) override;
  std::string ControlAsText(bool withIndexAttributes, bool withSignature) override;
  std::string ControlAsText() override;
  TStringArray PackageIdent() override;
  TVersion ParsedVersion() override;
  std::string UpstreamVersion() override;
  void SetUpstreamVersion(const std::string& text, bool increment) override;
  std::string NewPackageUUID() override;
  std::string PackageFileName(bool withMd5) override;
  bool HasValidPackageName() override;
  std::string PackageDirName() override;
  std::string AsRequirement() override;
  void IncrementVersion() override;
  bool IsValidArchitecture() override;
  void NormalizeOsConditions(bool fromMinMaxVersions) override;
  TOsVersionConditionsArray OsConditions(bool strict) override;
  bool ChangePackagePrefix(const std::string& newPrefix, bool alsoDependencies) override;
  bool ChangeDependenciesPrefix(const std::string& newPrefix) override;
  void AddDepends(const TStringArray& names) override;
  void RemoveDepends(const TStringArray& names) override;
  void AddConflicts(const TStringArray& names) override;
  void RemoveConflicts(const TStringArray& names) override;
  bool HasScript(TPackageScript script) override;
  bool HasSetup() override;
  bool HasUpdatePackage() override;
  bool HasAnyScript() override;
  std::string BuildManagementPackage(const std::string& targetDir) override;
  std::string BuildPackage(const std::string& targetDir = "", const TStringArray* excludedNames = nullptr, const TStringArray& excludedMasks = {}) override;
  std::string SignControl(IZarnSigner& signer, bool keepSignatureDate) override;
  std::string SignPackage(IZarnSigner& signer, bool keepSignatureDate = false, const TStringArray* excludedNames = nullptr, const TStringArray& excludedMasks = {}) override;
  std::string SignSourcesFromManifest(IZarnSigner& signer, const TStringArray& excludedNames, const TStringArray& excludedMasks, bool updateScriptHashes) override;
  void RemoveSignature() override;
  std::string GetCertificatePEM() override;
  std::string GetCertificateFile() override;
  bool HasFile(const std::string& relativeName) override;
  void UpdateIconSha256sum() override;
  // An empty folder is recorded with "" for its hash, for example ["docs", ""], and HashFile also
  // answers "" for a file it cannot read. The two must be kept apart before an entry is added, or
  // an unreadable file would look like an empty folder in the manifest.
  void BuildManifest(Json& manifest, const TStringArray* excludedNames, const TStringArray& excludedMasks, const TStringArray& forbiddenNames, IProgressNotification* progress = nullptr) override;
  std::string CheckControlSignature(IZarnSignatureChecker* checker, bool ignoreValidityDates = false) override;
  TStringArray CheckCorruptedFiles(bool ignoreMissingFiles, bool deleteExtraFiles, bool createMissingDirs) override;
  std::string CheckPackageSignature(IZarnSignatureChecker* checker, bool ignoreMissingFiles = false, bool ignoreValidityDates = false) override;
  std::string UnzipPackage(const std::string& targetDir, IZarnSignatureChecker* checker, bool ignoreMissingFiles = false) override;
  // Shares UnzipOrCheck with UnzipPackage, so a refusal changed there concerns both the extraction
  // and the check that writes nothing. The fingerprint travels through an output pointer because
  // the helper's own string result belongs to the extraction case.
  std::string CheckPackageArchive(IZarnSignatureChecker* checker, bool ignoreMissingFiles = false) override;
  std::string GetStrippedPackage() override;
  void MergeStrippedPackage(const std::string& bytes) override;
  void MergeStrippedPackageFile(const std::string& fileName) override;
  void DeleteSourcesDir() override;

 private:
  // UnzipPackage into `target`, or with writeNothing CheckPackageArchive (the
  // fingerprint goes to *fingerprint).
  std::string UnzipOrCheck(const std::string& targetDir, IZarnSignatureChecker* checker, bool ignoreMissingFiles,
                           bool writeNothing, std::string* fingerprint);
  std::string ListGet(const char* name);
  // Has no parameters and no result, so it judges the object's own state, and an exception is its
  // one way to refuse. Call it before the step that depends on the paths.
  void EnsureNoPathConflict();
  std::string ControlOwnLocation();
  // A zip member cannot simply be overwritten by content of another length, hence a rewrite. The
  // predicate picks members to leave out by name, and added supplies new ones. To replace a
  // member, name it in both: zip permits two entries with the same name, and readers differ in
  // which one they use.
  void RewriteArchive(const std::string& archive, const std::function<bool(const std::string&)>& drop,
                      const std::vector<std::pair<std::string, std::string>>& added);

  // Starts as an empty object, not JSON null, so that lookups by name make sense on a new package.
  // No other field holds a name, version or signature, so this document is where typed and untyped
  // accessors meet.
  Json attributes_ = Json::object();
  bool modified_ = false;
  // Raw bytes of a complete archive held in memory, so a large package costs its full size for as
  // long as this is filled.
  std::string archiveContent_;
  // One slot per TPackageScript value: 0 for psSetup, 1 for psUpdatePackage. The enum is scoped,
  // so indexing needs an explicit cast. An empty string is the initial state, and the field has no
  // separate mark for "not loaded".
  std::string scriptTexts_[2];
  std::string sourcesPath_;
  std::string localPath_;
  std::string repoName_;
  // Declared last and therefore destroyed first: when the package is the last owner, the linked
  // object's cleanup runs before the other fields go. Copying a TZarnPackage would share this
  // object, not duplicate it.
  std::shared_ptr<void> linked_;
};

}  // namespace zarn
