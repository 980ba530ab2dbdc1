// The directory enumerations the pyldap module exposes: one name table per
// enumeration (index = ordinal), in the module's registration order, and the
// mapping of the user and group flag ordinals to the directory's bits.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::ldap {

struct TEnumTable {
  const char* typeName;
  std::span<const char* const> names;
};

// The sixteen tables whose elements become module constants, in order.
std::span<const TEnumTable> ModuleEnumTables();

// Ordinals of TUserAccountControl (24 elements) and TGroupType (7 elements).
std::span<const char* const> UserAccountControlNames();
std::span<const char* const> GroupTypeNames();

// The directory's userAccountControl bit of each user flag ordinal, and the
// groupType bit of each group flag ordinal.
uint32_t UserAccountControlBit(unsigned ordinal);
uint32_t GroupTypeBit(unsigned ordinal);
// Ordinal sets (bit i = ordinal i) to and from the directory's values.
uint32_t UacOrdinalsToBits(uint32_t ordinals);
uint32_t UacBitsToOrdinals(uint32_t bits);
uint32_t GroupOrdinalsToBits(uint32_t ordinals);
uint32_t GroupBitsToOrdinals(uint32_t bits);

// Element names without their lower-case prefix ("uacAccountDisable" ->
// "AccountDisable").
std::string WithoutPrefix(std::string_view name);
// Names of the set ordinals (bit i = ordinal i), prefix removed, joined by Sep.
std::string SetToText(std::span<const char* const> names, uint64_t set, std::string_view sep);

// The NETLOGON answer's flag names, bit 0 upwards (PDC 0x1 ... NonDomainNC 0x400).
std::span<const char* const> CldapDomainFlagNames();

}  // namespace zarn::ldap
