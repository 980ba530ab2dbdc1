/*
 * Holds the enumeration name tables and converts flag sets between two numberings: ordinals, where
 * bit i stands for the i-th name, and the bit positions the directory uses. The user and group
 * flags have gaps between their directory bits, so each has a position table parallel to its name
 * table, and ToBits and ToOrdinals walk it in opposite directions. To print a directory value of
 * these two kinds, convert it to ordinals first and then pass it to SetToText with the matching
 * names. All tables are constant data, so the spans handed out stay valid for the whole run.
 */
#include "pyldap/ldap_enums.h"

#include <array>
#include <cctype>

namespace zarn::ldap {

namespace {

constexpr const char* kKnownObject[] = {
    "lkoComputers", "lkoDeletedObjects", "lkoDomainControllers", "lkoForeignSecurityPrincipals",
    "lkoInfrastructure", "lkoLostAndFound", "lkoMicrosoftProgramData", "lkoNtdsQuotas", "lkoProgramData",
    "lkoSystems", "lkoUsers", "lkoManagedServiceAccounts"};
// Runs parallel to kUacBits: a name inserted, removed or moved here needs the same change there,
// or later flags map to the wrong directory bit.
constexpr const char* kUserAccountControl[] = {
    "uacScript", "uacAccountDisable", "uacHomeDirRequired", "uacLockedOut", "uacPasswordNotRequired",
    "uacPasswordCannotChange", "uacPasswordUnencrypted", "uacTempDuplicateAccount", "uacNormalAccount",
    "uacInterDomainTrusted", "uacWorkstationTrusted", "uacServerTrusted", "uacPasswordDoNotExpire",
    "uacLogonAccount", "uacSmartcardRequired", "uacKerberosTrustedForDelegation", "uacKerberosNotDelegated",
    "uacKerberosDesOnly", "uacKerberosRequirePreAuth", "uacPasswordExpired", "uacKerberosTrustedToDelegate",
    "uacKerberosNoPac", "uacPartialSecretsRodc", "uacUserUseAesKeys"};
// Parallel to kGroupBits, in the same way as the user flags.
constexpr const char* kGroupType[] = {"gtBuiltIn",  "gtGlobal",   "gtDomainLocal", "gtUniversal",
                                      "gtAppBasic", "gtAppQuery", "gtSecurity"};
constexpr const char* kAttributeTypeStorage[] = {
    "atsAny", "atsRawUtf8", "atsInteger", "atsIntegerUserAccountControl", "atsIntegerSystemFlags",
    "atsIntegerGroupType", "atsIntegerAccountType", "atsIntegerMsdsSupportedEncryptionTypes", "atsFileTime",
    "atsTimeSpan", "atsTextTime", "atsSid", "atsGuid", "atsSecurityDescriptor", "atsUnicodePwd"};
// These ordinals equal the op values of TLdapModification: 0 add, 1 delete, 2 replace.
constexpr const char* kModifyOp[] = {"lmoAdd", "lmoDelete", "lmoReplace"};
// The default scope of TLdapSearchRequest, 2, is lssWholeSubtree in this order.
constexpr const char* kSearchScope[] = {"lssBaseObject", "lssSingleLevel", "lssWholeSubtree"};
// The default deref of TLdapSearchRequest, 3, is lsaAlways here.
constexpr const char* kSearchAliases[] = {"lsaNeverDeref", "lsaInSearching", "lsaFindingBaseObj", "lsaAlways"};
// An ordinal here is not an LDAP result code. leUnknown takes 0, which moves leSuccess to 1, and
// the gaps in the codes are closed up: leNoSuchObject has ordinal 21 while its result code is 32.
// A result code must therefore be mapped before it indexes this table.
constexpr const char* kLdapError[] = {
    "leUnknown", "leSuccess", "leOperationsError", "leProtocolError", "leTimeLimitExceeded",
    "leSizeLimitExceeded", "leCompareFalse", "leCompareTrue", "leAuthMethodNotSupported",
    "leStrongerAuthRequired", "leReferral", "leAdminLimitExceeded", "leUnavailableCriticalExtension",
    "leConfidentalityRequired", "leSaslBindInProgress", "leNoSuchAttribute", "leUndefinedAttributeType",
    "leInappropriateMatching", "leConstraintViolation", "leAttributeOrValueExists", "leInvalidAttributeSyntax",
    "leNoSuchObject", "leAliasProblem", "leInvalidDNSyntax", "leIsLeaf", "leAliasDereferencingProblem",
    "leInappropriateAuthentication", "leInvalidCredentials", "leInsufficientAccessRights", "leBusy",
    "leUnavailable", "leUnwillingToPerform", "leLoopDetect", "leSortControlMissing", "leOffsetRangeError",
    "leNamingViolation", "leObjectClassViolation", "leNotAllowedOnNonLeaf", "leNotAllowedOnRDN",
    "leEntryAlreadyExists", "leObjectClassModsProhibited", "leResultsTooLarge", "leAffectsMultipleDSAs",
    "leControlError", "leOther", "leServerDown", "leLocalError", "leEncodingError", "leDecodingError",
    "leTimeout", "leAuthUnknown", "leFilterError", "leUserCanceled", "leParamError", "leNoMemory",
    "leConnectError", "leNotSupported", "leControlNotFound", "leNoResultsReturned", "leMoreResultsToReturn",
    "leClientLoop", "leReferralLimitExceeded", "leInvalidResponse", "leAmbiguousResponse", "leTlsNotSupported",
    "leIntermediateResponse", "leUnknownType", "leCanceled", "leNoSuchOperation", "leTooLate",
    "leCannotCancel", "leAssertionFailed", "leAuthorizationDenied", "leEsyncRefreshRequired", "leNoOperation"};
constexpr const char* kAttributeType[] = {
    "atUndefined", "atDistinguishedName", "atObjectClass", "atObjectCategory", "atAlias", "atName",
    "atCommonName", "atSurName", "atGivenName", "atDisplayName", "atUserPrincipalName", "atUserAccountControl",
    "atMsdsSupportedEncryptionTypes", "atSystemFlags", "atSamAccountName", "atSamAccountType", "atAdminCount",
    "atDescription", "atGenerationQualifier", "atInitials", "atOrganizationName", "atOrganizationUnitName",
    "atMail", "atMemberOf", "atCountryName", "atLocalityName", "atStateName", "atStreetAddress",
    "atTelephoneNumber", "atTitle", "atSerialNumber", "atMember", "atOwner", "atGroupType", "atPrimaryGroupID",
    "atNTSecurityDescriptor", "atObjectSid", "atObjectGuid", "atLogonCount", "atBadPwdCount", "atDnsHostName",
    "atAccountExpires", "atBadPasswordTime", "atLastLogon", "atLastLogonTimestamp", "atLastLogoff",
    "atLockoutTime", "atPwdLastSet", "atMcsAdmPwdExpirationTime", "atWhenCreated", "atWhenChanged",
    "atOperatingSystem", "atOperatingSystemVersion", "atServicePrincipalName", "atUnicodePwd",
    "atAccountNameHistory", "atTokenGroups"};
constexpr const char* kSamAccountType[] = {
    "satUnknown",         "satGroup",          "satNonSecurityGroup", "satAlias",          "satNonSecurityAlias",
    "satUserAccount",     "satMachineAccount", "satTrustAccount",     "satAppBasicGroup",  "satAppQueryGroup"};
constexpr const char* kSystemFlag[] = {
    "sfAttrNotReplicated", "sfAttrReqPartialSetMember", "sfAttrIsConstructed", "sfAttrIsOperational",
    "sfSchemaBaseObject", "sfAttrIsRdn", "sfDomainDisallowMove", "sfDomainDisallowRename",
    "sfConfigAllowLimitedMove", "sfConfigAllowMove", "sfConfigAllowRename", "sfConfigDisallowDelete"};
constexpr const char* kAddOption[] = {"aoAlways", "aoAlwaysFast", "aoReplaceValue", "aoKeepExisting",
                                      "aoNoDuplicateValue"};
constexpr const char* kObjectFilter[] = {
    "ofNone", "ofAll", "ofUsers", "ofGroups", "ofContacts", "ofComputers", "ofOrganizationalUnits",
    "ofContainers", "ofBuiltInContainers", "ofDomain", "ofTrustedDomain", "ofGroupPolicies",
    "ofServiceConnectionPoints", "ofExpirableUsers"};
constexpr const char* kClientConnect[] = {"lccNoDiscovery", "lccCldap", "lccClosest", "lccTlsFirst"};
constexpr const char* kResultOptions[] = {
    "roTypesOnly", "roSortByName", "roAutoRange", "roNoDCAtRoot", "roObjectNameAtRoot",
    "roObjectNameWithoutDCAtRoot", "roCanonicalNameAtRoot", "roCommonNameAtRoot", "roNoObjectName",
    "roWithCanonicalName", "roAllValuesAsArray", "roKnownValuesAsArray", "roNoSddlDomainRid", "roSddlKnownUuid",
    "roRawValues", "roRawBoolean", "roRawUac", "roRawFlags", "roRawGroupType", "roRawAccountType",
    "roRawEncryptionTypes"};
// Bit i of a set is name i, so the default sdFlags of 7 in TLdapSearchRequest selects the first
// three names and leaves out the SACL, which would add 8.
constexpr const char* kSearchSDFlags[] = {"lsfOwnerSecurityInformation", "lsfGroupSecurityInformation",
                                          "lsfDaclSecurityInformation", "lsfSaclSecurityInformation"};

// Each span takes its length from its array, so a name added to a table above needs no count
// changed here. The rows refer to the arrays and copy nothing.
constexpr TEnumTable kTables[] = {
    {"TLdapKnownObject", kKnownObject},
    {"TUserAccountControl", kUserAccountControl},
    {"TGroupType", kGroupType},
    {"TLdapAttributeTypeStorage", kAttributeTypeStorage},
    {"TLdapModifyOp", kModifyOp},
    {"TLdapSearchScope", kSearchScope},
    {"TLdapSearchAliases", kSearchAliases},
    {"TLdapError", kLdapError},
    {"TLdapAttributeType", kAttributeType},
    {"TSamAccountType", kSamAccountType},
    {"TSystemFlag", kSystemFlag},
    {"TLdapAddOption", kAddOption},
    {"TObjectFilter", kObjectFilter},
    {"TLdapClientConnect", kClientConnect},
    {"TLdapResultOptions", kResultOptions},
    {"TLdapSearchSDFlags", kSearchSDFlags},
};

// The directory's bit of each user flag ordinal: 0, 1, 3-9, 11-13, 16-27.
constexpr std::array<uint8_t, 24> kUacBits = {0,  1,  3,  4,  5,  6,  7,  8,  9,  11, 12, 13,
                                              16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27};
// The first six group flags have equal ordinal and bit, but gtSecurity, ordinal 6, sits at bit 31.
// That is the top bit of the value, which is why the shifts below use unsigned operands.
constexpr std::array<uint8_t, 7> kGroupBits = {0, 1, 2, 3, 4, 5, 31};

// Here the index is the directory bit itself, so no position table is needed. The names carry no
// lower-case prefix, and WithoutPrefix returns them unchanged.
constexpr const char* kCldapFlags[] = {"PDC", "Obsolete", "GC",       "LDAP",           "DS",         "KDC",
                                       "TimeServer", "Closest", "Writable", "GoodTimeServer", "NonDomainNC"};

// Moves bit i of the ordinal set to position bits[i]. With kUacBits, ordinal 8 (uacNormalAccount)
// becomes bit 9, 0x200. Input bits at N or above have no entry and are dropped.
template <size_t N>
uint32_t ToBits(const std::array<uint8_t, N>& bits, uint32_t ordinals) {
  uint32_t out = 0;
  for (size_t i = 0; i < N; ++i)
    if (ordinals & (1u << i)) out |= 1u << bits[i];
  return out;
}

// The inverse of ToBits for the positions listed in the table. With kUacBits, 0x10202 has bits 1,
// 9 and 16, which are ordinals 1, 8 and 12, giving 0x1102. Directory bits without an ordinal, such
// as bit 2, are lost, so a value taken through ordinals and back may come out smaller.
template <size_t N>
uint32_t ToOrdinals(const std::array<uint8_t, N>& bits, uint32_t value) {
  uint32_t out = 0;
  for (size_t i = 0; i < N; ++i)
    if (value & (1u << bits[i])) out |= 1u << i;
  return out;
}

}  // namespace

std::span<const TEnumTable> ModuleEnumTables() { return kTables; }
std::span<const char* const> UserAccountControlNames() { return kUserAccountControl; }
std::span<const char* const> GroupTypeNames() { return kGroupType; }
std::span<const char* const> CldapDomainFlagNames() { return kCldapFlags; }

uint32_t UserAccountControlBit(unsigned ordinal) {
  // The range check guards the array read; an ordinal past the table yields 0, which sets no flag
  // when combined with others.
  return ordinal < kUacBits.size() ? 1u << kUacBits[ordinal] : 0;
}
uint32_t GroupTypeBit(unsigned ordinal) { return ordinal < kGroupBits.size() ? 1u << kGroupBits[ordinal] : 0; }
uint32_t UacOrdinalsToBits(uint32_t ordinals) { return ToBits(kUacBits, ordinals); }
// The result pairs with UserAccountControlNames, not with the directory's own bit numbers.
uint32_t UacBitsToOrdinals(uint32_t bits) { return ToOrdinals(kUacBits, bits); }
uint32_t GroupOrdinalsToBits(uint32_t ordinals) { return ToBits(kGroupBits, ordinals); }
// A security-enabled global group, 0x80000002, becomes 0x42: ordinals 1 and 6.
uint32_t GroupBitsToOrdinals(uint32_t bits) { return ToOrdinals(kGroupBits, bits); }

// Strips up to the first character that is not a lower-case letter, whatever the prefix length:
// "lssBaseObject" gives "BaseObject". A name made up wholly of lower-case letters gives an empty
// string. The cast to unsigned char is needed because islower is undefined for negative values.
std::string WithoutPrefix(std::string_view name) {
  size_t i = 0;
  while (i < name.size() && std::islower(static_cast<unsigned char>(name[i]))) ++i;
  return std::string(name.substr(i));
}

// Takes an ordinal set, so with the group names 0x42 and ", " give "Global, Security". Names come
// out in table order, an empty set gives an empty string, and bits beyond the table are ignored.
std::string SetToText(std::span<const char* const> names, uint64_t set, std::string_view sep) {
  std::string out;
  // The bound of 64 keeps the shift below the width of the set; in a longer table, such as
  // kLdapError, names from ordinal 64 on cannot be selected.
  for (size_t i = 0; i < names.size() && i < 64; ++i) {
    if (!(set & (uint64_t{1} << i))) continue;
    // Tests the output and not i, since the first name selected need not be at index 0.
    if (!out.empty()) out += sep;
    out += WithoutPrefix(names[i]);
  }
  return out;
}

}  // namespace zarn::ldap
