// Package repositories: the client object of one repository (settings, ini and
// JSON forms, the local cache of its Packages index, the trusted signers), the
// parse and trust filter of the index, the queries on it, the downloads from it,
// and the package requests that say which index entries a caller wants.
//
// The index is held compactly (packages/repo_index.h); JSON entries are made for
// what a query returns. Queries never change the index: marks such as "newest"
// are set on the copies they return.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "connections/uZarnHttpUtils.h"
#include "core/jynstrings.h"
#include "core/progress_notification.h"
#include "core/zarn_json.h"
#include "crypto/uzarncrypto.h"
#include "crypto/uzarnsigner.h"
#include "packages/repo_index.h"
#include "packages/uzarnpackage.h"

namespace zarn {

// ---- OS conditions

struct TOsCondition {
  // For example, "name(>=6.1 <10)" is held as OsName name, MinVersion {6, 1} with MinInclusive
  // true, and MaxVersion {10} with MaxInclusive false.
  std::string OsName;
  TStringArray MinVersion;  // one member per dot-separated part; empty: no lower bound
  // Has a meaning only when MinVersion has members; an empty array leaves that side open whatever
  // the flag says.
  bool MinInclusive = true;
  TStringArray MaxVersion;
  bool MaxInclusive = true;
};
using TOsConditions = std::vector<TOsCondition>;

// "name", "name(>=6.1 <10)", ... ; "=" and "==" bound both sides at that version,
// "<>" and "!=" match no version. Raises Exception "Badly formed OS condition
// string: <text>" when the text ends inside the parentheses.
TOsCondition ParseOsCondition(std::string_view text);
// Conditions without bounds are not repeated.
TOsConditions ParseOsConditions(const TStringArray& texts);
std::string OsConditionAsText(const TOsCondition& condition);
TStringArray OsConditionsAsText(const TOsConditions& conditions);
bool MatchOsCondition(const TOsCondition& packageCondition, std::string_view osName,
                      const TStringArray& versionParts);
// -1, 0 or 1; count < 1: one more than the longer array; a missing member is filler.
int CompareVersionParts(const TStringArray& a, const TStringArray& b, int count, std::string_view filler);

// ---- Package requests

struct TPackageVersionCond {
  // A range such as name(>=1.0,<2.0) needs both pairs, >= with 1.0 and < with 2.0. The part count
  // and build mark exist twice because the two bounds can be written to different depths, as in
  // >=1.2.3-4,<2.
  std::string Package;
  std::string Operator1, Version1;
  std::string Operator2, Version2;
  int32_t VersionParts = 0;
  bool HasBuild = false;
  int32_t VersionParts2 = 0;
  bool HasBuild2 = false;
};

// A request is plain data that the repository's queries take as a const pointer. The same request
// can be tested against both forms of the index, so the choice of form belongs to the call and is
// not recorded here.
struct TPackageRequest {
  std::string PackageUUID;
  std::string Package;
  std::string Version;
  TStringArray Sections;
  TOsConditions OsConditions;
  TStringArray Architectures;
  TStringArray Locales;
  TStringArray Maturities;
  // Whoever sets this must keep the linked request alive for as long as this one or a copy of it
  // is used: copying a request copies the pointer, not what it points to. The links must also come
  // to an end, since a request that leads back to itself would form an endless chain.
  const TPackageRequest* AndRequest = nullptr;  // not owned
  bool IgnorePrefix = false;
  // Has a Package text of its own beside the request's Package, so code that changes the name in
  // one place has to consider the other.
  TPackageVersionCond VersionCondition;

  void Clear();
  // "{uuid}", "name(>=1.0,<2.0)" or a bare name.
  void Parse(std::string_view text);
  // Takes name and version as separate texts, so a caller that already has them apart need not
  // first build the "name(...)" form.
  void AddOsCondition(const std::string& osName, const std::string& version);
  // List form (an entry of GetPackages) and document form (of GetPackagesDV).
  bool IsMatchingPackage(const Json& entry) const;
  // Both match methods take a plain Json, so the compiler cannot notice an entry of one form
  // passed to the method for the other. The caller has to remember which index the entry came
  // from.
  bool IsMatchingPackageDV(const Json& entry) const;
  // The same on any source of entries.
  bool Matches(const TIndexSource& source, size_t entry, bool documentForm) const;
  Json AsJson() const;
};

// ---- Repositories

using TGetRepoURLCallback =
    std::function<bool(class IZarnRepo& repo, std::string& url, std::string& proxy)>;
using TGetSignatureCheckerCallback = std::function<IZarnSignatureCheckerPtr(class IZarnRepo& repo)>;
using TGetSignersStoreCallback = std::function<IX509StorePtr(class IZarnRepo& repo)>;

// A repository is itself an IZarnHttpContext, so it can be handed to code that asks for HTTP
// settings. The methods declared here are pure virtual: one added here must be overridden in
// TZarnRepo before that class can be created again.
class IZarnRepo : public IZarnHttpContext {
 public:
  // Settings
  virtual std::string GetAlternateAuthToken() = 0;
  virtual std::string GetAlternateImportEndpoint() = 0;
  virtual std::string GetAlternatePackagesIndexURL() = 0;
  virtual std::string GetAlternateStatusEndpoint() = 0;
  virtual std::string GetClientToken() = 0;
  virtual bool GetKeepUntrustedPackages() = 0;
  virtual bool GetModified() = 0;
  virtual std::string GetLocalRootPath() = 0;
  virtual std::string GetName() = 0;
  // The callback getters return a std::function by value, and it may be empty. Test it before use,
  // for instance when wrapping an earlier callback in a new one, because calling an empty one
  // throws std::bad_function_call.
  virtual TGetRepoURLCallback GetOnGetRepoURL() = 0;
  virtual TGetSignatureCheckerCallback GetOnGetSignatureChecker() = 0;
  virtual TGetSignersStoreCallback GetOnGetSignersStore() = 0;
  virtual std::shared_ptr<IProgressNotification> GetProgressNotifications() = 0;
  virtual std::string GetProxyPassword() = 0;
  virtual std::string GetProxyUser() = 0;
  virtual std::string GetRawRepoURL() = 0;
  // The create hook of the server connections takes an empty answer to mean that no address is
  // configured, and only then sets one derived from the server's URL.
  virtual std::string GetRepoURL() = 0;
  virtual std::string GetSignersCABundlePath() = 0;
  virtual std::string GetClientPassword() = 0;
  virtual std::string GetClientUser() = 0;
  virtual int32_t GetDefaultHeadTimeOutMS() = 0;
  virtual void SetAlternateAuthToken(const std::string& value) = 0;
  virtual void SetAlternateImportEndpoint(const std::string& value) = 0;
  virtual void SetAlternatePackagesIndexURL(const std::string& value) = 0;
  virtual void SetAlternateStatusEndpoint(const std::string& value) = 0;
  virtual void SetKeepUntrustedPackages(bool value) = 0;
  virtual void SetModified(bool value) = 0;
  virtual void SetLocalRootPath(const std::string& value) = 0;
  virtual void SetName(const std::string& value) = 0;
  virtual void SetOnGetRepoURL(TGetRepoURLCallback value) = 0;
  virtual void SetOnGetSignatureChecker(TGetSignatureCheckerCallback value) = 0;
  virtual void SetOnGetSignersStore(TGetSignersStoreCallback value) = 0;
  virtual void SetProgressNotifications(std::shared_ptr<IProgressNotification> value) = 0;
  virtual void SetProxyPassword(const std::string& value) = 0;
  virtual void SetProxyUser(const std::string& value) = 0;
  virtual void SetRepoURL(const std::string& value) = 0;
  virtual void SetSignersCABundlePath(const std::string& value) = 0;
  virtual void SetClientToken(const std::string& value) = 0;
  virtual void SetClientPassword(const std::string& value) = 0;
  virtual void SetClientUser(const std::string& value) = 0;
  virtual void SetDefaultHeadTimeOutMS(int32_t value) = 0;
  virtual IX509StorePtr GetSignersStore() = 0;
  virtual void LoadFromIniFile(const std::string& iniFileName, const std::string& section, bool reset) = 0;
  virtual void SaveToIniFile(const std::string& iniFileName, const std::string& section) = 0;
  virtual Json AsJson() = 0;

  // Index cache
  virtual std::shared_ptr<Json> GetPackages() = 0;
  // Returned by reference, unlike GetPackages, whose shared_ptr keeps its array alive. Copy the
  // array if it is needed after a call that may replace or clear the index, or while another
  // thread may make such a call.
  virtual const Json& GetPackagesDV() = 0;
  virtual void SetPackages(std::shared_ptr<Json> value) = 0;
  // Takes a plain pointer, which gives the repository no share in the array's lifetime, unlike the
  // shared_ptr of SetPackages.
  virtual void SetPackagesDV(const Json* value) = 0;
  virtual std::string PackagesIndexURL() = 0;
  virtual std::string PackagesContentDir() = 0;
  virtual std::string PackagesSslDir() = 0;
  virtual bool FileIsNewerOrDifferentOnServer(const std::string& remoteName, const std::string& localFileName) = 0;
  virtual std::string LocalPackagesIndexFileName() = 0;
  virtual std::string PackagesContentIndexFileName() = 0;
  virtual void ReadAndParsePackagesIndex() = 0;
  virtual void ReadAndParsePackagesIndexDV() = 0;
  virtual bool UpdatePackageIndex(bool force, std::string& message, bool& updated) = 0;
  // message may be left out here, whereas UpdatePackageIndex needs a variable for it. A default
  // argument is chosen by the static type of the call and not by the object, so this declaration
  // and its override in TZarnRepo must keep the same default. The same goes for expectedHash of
  // DownloadFile.
  virtual bool Update(bool force, std::string* message = nullptr) = 0;
  virtual bool NeedUpdate() = 0;
  // Also reached through the clearCache hook, which lets a server connection drop the cached index
  // while knowing only this interface.
  virtual void ClearCache() = 0;
  virtual void PurgeObsoletePackageFiles() = 0;

  // Downloads and HTTP calls
  virtual void DownloadFile(const std::string& url, const std::string& target, std::string& fileName,
                            const std::string& expectedHash = "") = 0;
  virtual void DownloadPackage(const Json& entry, std::string& localFileName) = 0;
  virtual void DownloadPackageDV(const Json& entry, std::string& localFileName) = 0;
  virtual void DownloadHostPackage(const std::string& uuid, const std::string& target, std::string& fileName) = 0;
  virtual std::string HttpGetText(const std::string& path) = 0;
  virtual void HttpHead(const std::string& path, THttpResponse& response) = 0;
  virtual TDateTime GetRemoteFileDate(const std::string& path) = 0;

  // Queries
  virtual Json GetMatchingPackages(const TPackageRequest* request) = 0;
  virtual bool GetMatchingPackagesDV(const TPackageRequest* request, Json& result) = 0;
  // Has the same signature as GetMatchingPackagesDV, so calling one in place of the other compiles
  // without a warning.
  virtual bool FillMatchingPackagesDV(const TPackageRequest* request, Json& result) = 0;
  // This method and the two searches below share one parameter list, with three bool flags in a
  // row at its end. The compiler accepts them in any order, so check each call for newestOnly,
  // markNewest, olderVersionsOnly, in that sequence.
  virtual Json PackagesAsJson(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                              const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                              bool markNewest, bool olderVersionsOnly) = 0;
  virtual Json SearchPackagesDV(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                                const TPackageRequest* request, const TStringArray& dependsOn,
                                bool newestOnly, bool markNewest, bool olderVersionsOnly) = 0;
  virtual Json SearchPackages(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                              const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                              bool markNewest, bool olderVersionsOnly) = 0;
  // No entry can be told apart from a JSON value by the empty optional. Test it before reading,
  // since dereferencing an empty optional is undefined.
  virtual std::optional<Json> GetPackageByUUID(const std::string& uuid) = 0;
  // The packageFileName hook depends on this result: it reads entry only after a true answer and
  // only if entry is an object, and gives an empty file name otherwise.
  virtual bool FindPackageByUUIDDV(const std::string& uuid, Json& entry) = 0;
  virtual Json GetPackageByUUIDDV(const std::string& uuid) = 0;
  virtual std::optional<Json> GetLatestPackage(const std::string& name, const TPackageRequest* request) = 0;
  virtual Json GetPackageVersions(const std::string& name, const TPackageRequest* request) = 0;
  virtual bool FindLatestPackageDV(const std::string& name, Json& entry, const TPackageRequest* request) = 0;
  virtual std::optional<Json> GetLatestPackageDV(const std::string& name, const TPackageRequest* request) = 0;
  virtual IZarnPackagePtr GetLatestZarnPackage(const std::string& name, const TPackageRequest* request) = 0;
  // versionKey is a combined text like the one IndexEntryVersionKey makes, with target OS, OS
  // bounds, architecture and locale beside the name, so a bare package name is not enough.
  virtual bool GetLatestVersion(const std::string& versionKey, std::string& version) = 0;
  virtual Json PackagesByNameDV() = 0;
};
using IZarnRepoPtr = std::shared_ptr<IZarnRepo>;

// Entry ordering of the queries: < 0, 0, > 0; newest first is the reverse.
int CompareIndexEntries(const TIndexSource& a, size_t ia, const TIndexSource& b, size_t ib);
// "fb-" + SHA-256 of package-version-architecture-locale-maturity.
std::string IndexEntryFallbackKey(const TIndexSource& source, size_t entry);
// Package name without its prefix, target_os, min/max_os_version, architecture, locale, joined with "+".
std::string IndexEntryVersionKey(const TIndexSource& source, size_t entry);
// Stable merge sort of entry numbers, newest first; stays in bounds whatever the
// comparison answers.
void SortNewestFirst(const TIndexSource& source, std::vector<uint32_t>& entries);
// The URL without user:password, for messages and logs.
std::string UrlForDisplay(const std::string& url);

// Keeps the index in up to two forms, list and document, each with its own lookup tables, beside
// the settings and one lock. The mutex makes the class impossible to copy or move, so a repository
// is passed around by pointer. Positions found in a form mean something only while that form's
// source stays in place, which ties the queries to the methods that load, set or clear the index.
class TZarnRepo final : public IZarnRepo, public std::enable_shared_from_this<TZarnRepo> {
 public:
  // The create hook passes an empty URL and false here, then fills in the session, the password
  // callback and the ini settings before the repository is handed out.
  static std::shared_ptr<TZarnRepo> Create(const std::string& repoUrl = "", bool keepUntrustedPackages = false);
  // A direct call gives an object that no shared_ptr owns, and shared_from_this then throws
  // std::bad_weak_ptr. Prefer Create where the object may need to share itself.
  TZarnRepo(const std::string& repoUrl, bool keepUntrustedPackages);
  ~TZarnRepo() override;

  // Bounds the index download, the unpacked index and host package downloads.
  int64_t MaxDownloadBytes = int64_t{1} << 30;

  // IZarnHttpContext
  std::string GetClientCertificatePath() override;
  // The refresh hook compares this text with the server's path and sets the path only if they
  // differ. It should therefore come back just as it was set; an altered form would look like a
  // change at each refresh.
  std::string GetClientPrivateKeyPath() override;
  std::string GetHttpProxy() override;
  THttpAuthorizeCallback GetOnAuthorize() override;
  TPasswordCallback GetOnGetPrivateKeyPassword() override;
  TBadKeyPasswordCallback GetOnInvalidPrivateKeyPassword() override;
  TProxyRefusedCallback GetOnProxyRefused() override;
  std::string GetServerCABundle() override;
  std::shared_ptr<IZarnSession> GetSession() override;
  int32_t GetDefaultTimeOutMS() override;
  std::string GetSpnDomain() override;
  std::string GetBaseUrl() override;
  std::string GetToken() override;
  void SetClientCertificatePath(const std::string& value) override;
  void SetClientPrivateKeyPath(const std::string& value) override;
  void SetHttpProxy(const std::string& value) override;
  void SetOnAuthorize(THttpAuthorizeCallback value) override;
  // The create hook stores a lambda here that holds a plain pointer to this repository, so a copy
  // of the callback must not be called once the repository is gone.
  void SetOnGetPrivateKeyPassword(TPasswordCallback value) override;
  void SetOnInvalidPrivateKeyPassword(TBadKeyPasswordCallback value) override;
  void SetOnProxyRefused(TProxyRefusedCallback value) override;
  void SetServerCABundle(const std::string& value) override;
  // The password callback of the create hook asks GetSession at each call instead of keeping a
  // session, so one that is set later is used from then on.
  void SetSession(std::shared_ptr<IZarnSession> value) override;
  void SetDefaultTimeOutMS(int32_t value) override;
  void SetSpnDomain(const std::string& value) override;
  void SetToken(const std::string& value) override;

  // IZarnRepo settings
  std::string GetAlternateAuthToken() override;
  // override makes the compiler reject a signature that no longer matches, so a change to one of
  // these methods has to be made in IZarnRepo as well.
  std::string GetAlternateImportEndpoint() override;
  std::string GetAlternatePackagesIndexURL() override;
  std::string GetAlternateStatusEndpoint() override;
  std::string GetClientToken() override;
  bool GetKeepUntrustedPackages() override;
  bool GetModified() override;
  std::string GetLocalRootPath() override;
  std::string GetName() override;
  TGetRepoURLCallback GetOnGetRepoURL() override;
  TGetSignatureCheckerCallback GetOnGetSignatureChecker() override;
  TGetSignersStoreCallback GetOnGetSignersStore() override;
  std::shared_ptr<IProgressNotification> GetProgressNotifications() override;
  std::string GetProxyPassword() override;
  std::string GetProxyUser() override;
  std::string GetRawRepoURL() override;
  std::string GetRepoURL() override;
  std::string GetSignersCABundlePath() override;
  std::string GetClientPassword() override;
  std::string GetClientUser() override;
  int32_t GetDefaultHeadTimeOutMS() override;
  void SetAlternateAuthToken(const std::string& value) override;
  void SetAlternateImportEndpoint(const std::string& value) override;
  void SetAlternatePackagesIndexURL(const std::string& value) override;
  void SetAlternateStatusEndpoint(const std::string& value) override;
  void SetKeepUntrustedPackages(bool value) override;
  void SetModified(bool value) override;
  void SetLocalRootPath(const std::string& value) override;
  void SetName(const std::string& value) override;
  void SetOnGetRepoURL(TGetRepoURLCallback value) override;
  void SetOnGetSignatureChecker(TGetSignatureCheckerCallback value) override;
  void SetOnGetSignersStore(TGetSignersStoreCallback value) override;
  void SetProgressNotifications(std::shared_ptr<IProgressNotification> value) override;
  void SetProxyPassword(const std::string& value) override;
  void SetProxyUser(const std::string& value) override;
  void SetRepoURL(const std::string& value) override;
  void SetSignersCABundlePath(const std::string& value) override;
  void SetClientToken(const std::string& value) override;
  void SetClientPassword(const std::string& value) override;
  void SetClientUser(const std::string& value) override;
  void SetDefaultHeadTimeOutMS(int32_t value) override;
  IX509StorePtr GetSignersStore() override;
  void LoadFromIniFile(const std::string& iniFileName, const std::string& section, bool reset) override;
  void SaveToIniFile(const std::string& iniFileName, const std::string& section) override;
  Json AsJson() override;

  // Index cache
  std::shared_ptr<Json> GetPackages() override;
  const Json& GetPackagesDV() override;
  void SetPackages(std::shared_ptr<Json> value) override;
  void SetPackagesDV(const Json* value) override;
  std::string PackagesIndexURL() override;
  std::string PackagesContentDir() override;
  std::string PackagesSslDir() override;
  bool FileIsNewerOrDifferentOnServer(const std::string& remoteName, const std::string& localFileName) override;
  std::string LocalPackagesIndexFileName() override;
  std::string PackagesContentIndexFileName() override;
  void ReadAndParsePackagesIndex() override;
  void ReadAndParsePackagesIndexDV() override;
  bool UpdatePackageIndex(bool force, std::string& message, bool& updated) override;
  bool Update(bool force, std::string* message = nullptr) override;
  bool NeedUpdate() override;
  void ClearCache() override;
  void PurgeObsoletePackageFiles() override;

  // Downloads
  void DownloadFile(const std::string& url, const std::string& target, std::string& fileName,
                    const std::string& expectedHash = "") override;
  void DownloadPackage(const Json& entry, std::string& localFileName) override;
  void DownloadPackageDV(const Json& entry, std::string& localFileName) override;
  void DownloadHostPackage(const std::string& uuid, const std::string& target, std::string& fileName) override;
  std::string HttpGetText(const std::string& path) override;
  void HttpHead(const std::string& path, THttpResponse& response) override;
  TDateTime GetRemoteFileDate(const std::string& path) override;

  // Queries
  Json GetMatchingPackages(const TPackageRequest* request) override;
  bool GetMatchingPackagesDV(const TPackageRequest* request, Json& result) override;
  bool FillMatchingPackagesDV(const TPackageRequest* request, Json& result) override;
  Json PackagesAsJson(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                      const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                      bool markNewest, bool olderVersionsOnly) override;
  Json SearchPackagesDV(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                        const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                        bool markNewest, bool olderVersionsOnly) override;
  Json SearchPackages(const std::string& keywords, bool useRegExp, const TStringArray& sections,
                      const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly,
                      bool markNewest, bool olderVersionsOnly) override;
  std::optional<Json> GetPackageByUUID(const std::string& uuid) override;
  bool FindPackageByUUIDDV(const std::string& uuid, Json& entry) override;
  Json GetPackageByUUIDDV(const std::string& uuid) override;
  std::optional<Json> GetLatestPackage(const std::string& name, const TPackageRequest* request) override;
  Json GetPackageVersions(const std::string& name, const TPackageRequest* request) override;
  bool FindLatestPackageDV(const std::string& name, Json& entry, const TPackageRequest* request) override;
  std::optional<Json> GetLatestPackageDV(const std::string& name, const TPackageRequest* request) override;
  IZarnPackagePtr GetLatestZarnPackage(const std::string& name, const TPackageRequest* request) override;
  bool GetLatestVersion(const std::string& versionKey, std::string& version) override;
  Json PackagesByNameDV() override;

 private:
  // One form of the index (list or document) with its lookup tables.
  struct TForm {
    // The tables below that hold numbers refer to positions in this source. If it were replaced
    // without ResetTables, a uuid could lead to another package's entry.
    std::shared_ptr<TIndexSource> source;   // compact index, or a JSON array given by a setter
    // Can be empty while source is filled. It has to be dropped when source changes, or callers
    // would go on seeing the old entries; ResetTables leaves it alone.
    std::shared_ptr<Json> json;             // the whole array, made when asked
    // Must live as long as source does, because source then reads its entries from this array.
    std::shared_ptr<Json> given;            // a JSON array given by a setter (backs `source`)
    // Flags are needed beside the maps because an empty map is also the right result for an empty
    // index; testing the map alone would build it again at each query.
    bool byUuidBuilt = false, byNameBuilt = false, latestBuilt = false;
    // Holds one position per uuid. Positions are uint32_t while the index functions take size_t,
    // so a source may have at most 4294967296 entries.
    std::unordered_map<std::string, uint32_t> byUuid;
    // Maps to a list, since several versions, architectures or locales of one package can stand in
    // the index under the same name.
    std::unordered_map<std::string, std::vector<uint32_t>> byName;
    // Maps text to text and not to a position, in line with GetLatestVersion, which takes a
    // version key and gives back a version.
    std::unordered_map<std::string, std::string> latest;
    // Assigning a new form drops source, both JSON arrays, the flags and the tables together, and
    // covers a member added later without a change here. Code that still shares one of the
    // pointers keeps its data alive.
    void Reset() { *this = TForm(); }
    // Drops the lookups but keeps the index itself. Flags and maps have to fall together: a flag
    // left true over a cleared map would make every lookup report not found. Unlike Reset, this
    // names its members one by one, so a new table must be added by hand.
    void ResetTables() {
      byUuidBuilt = byNameBuilt = latestBuilt = false;
      byUuid.clear();
      byName.clear();
      latest.clear();
    }
  };

  // Gives a reference to a form and not a copy, so lock_ has to stay held while the result is
  // used; otherwise another thread could reset the form in the middle of a query.
  TForm& LoadedForm(bool documentForm);
  void ParseIndex(bool documentForm);
  // documentForm is passed beside form because TForm does not record which of the two forms it
  // holds. The two arguments must agree.
  void BuildByUuid(TForm& form, bool documentForm);
  void BuildByName(TForm& form);
  // Takes the parameters of the public searches plus documentForm, so that one set of filters can
  // serve both forms.
  Json Search(bool documentForm, const std::string& keywords, bool useRegExp, const TStringArray& sections,
              const TPackageRequest* request, const TStringArray& dependsOn, bool newestOnly, bool markNewest,
              bool olderVersionsOnly);
  // Returns positions in form.source and not JSON, so entries that are filtered out need not be
  // converted. The vector has the type that SortNewestFirst sorts, and it loses its meaning once
  // source is replaced.
  std::vector<uint32_t> Matching(const TForm& form, const TPackageRequest* request, bool documentForm);
  TZarnWgetOptions WgetOptions();
  std::string ResolveUrl(const std::string& path, bool* foreignHost);
  // maxBytes is an argument because one limit does not fit every transfer: MaxDownloadBytes is
  // meant for the index and host packages. Whether to send the client certificate and whether to
  // use the peer cache are likewise decided for each call.
  void DoDownload(const std::string& url, std::string& fileName, const std::string& expectedHash,
                  bool sendClientCertificate, bool usePeerCache, int64_t maxBytes);
  bool WaitForOtherDownload();
  bool UnpackNeeded();
  void Unpack();
  std::string TokenKey();
  // Takes the member to change by reference, so setters can share one way of changing a text. Each
  // caller states through clearCache whether the cached index is still right for the new value.
  void ChangeText(std::string& field, const std::string& value, bool clearCache);

  // Recursive, so a method that holds the lock may call another that takes it again; with
  // std::mutex that would be undefined behaviour, typically a hang. Members are destroyed in
  // reverse order, so standing first among the private data lets it outlive the data declared
  // below it.
  std::recursive_mutex lock_;
  std::string alternatePackagesIndexURL_, alternateImportEndpoint_, alternateStatusEndpoint_,
      alternateAuthToken_;
  bool keepUntrustedPackages_ = false;
  TGetSignatureCheckerCallback onGetSignatureChecker_;
  TGetSignersStoreCallback onGetSignersStore_;
  std::shared_ptr<IProgressNotification> progress_;
  std::string clientCertificatePath_, clientPrivateKeyPath_, clientToken_, clientUser_, clientPasswordEnc_,
      proxyUser_, proxyPasswordEnc_, configuredProxy_, httpProxy_;
  bool modified_ = false;
  std::string localRootPath_, name_, repoUrl_, signersCABundlePath_;
  IX509StorePtr signersStore_;
  std::string spnDomain_;
  // Shared ownership keeps the session alive as long as the repository holds it, even if the
  // server connection that supplied it goes away first.
  std::shared_ptr<IZarnSession> session_;
  // Two separate forms, so one can be loaded while the other stays empty. A change that makes the
  // index out of date has to reach both, or list and document queries would disagree.
  TForm list_, doc_;
  std::string serverCABundle_ = "1";
  // In milliseconds: 4 seconds for ordinary requests and 1 second for HEAD requests until a setter
  // replaces them.
  int32_t defaultTimeOutMS_ = 4000, defaultHeadTimeOutMS_ = 1000;
  TPasswordCallback onGetPrivateKeyPassword_;
  TBadKeyPasswordCallback onInvalidPrivateKeyPassword_;
  THttpAuthorizeCallback onAuthorize_;
  TProxyRefusedCallback onProxyRefused_;
  TGetRepoURLCallback onGetRepoURL_;
  // -1 means that no descriptor is held. Zero could not mark that state, as it is a valid
  // descriptor on POSIX systems.
  int lockFd_ = -1;
};

}  // namespace zarn
