// Conversions between identifier spellings: snake_case, CamelCase and the
// readable captions shown to users ("ecUnknownAction" -> "Unknown action").
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// XMLParser -> xml_parser, userPrincipalName -> user_principal_name, a-b -> a_b.
std::string ToSnakeCase(std::string_view name);
// user_principal_name -> UserPrincipalName (capitalizeFirst), tls_1_2 -> Tls12.
std::string ToCamelCase(std::string_view name, bool capitalizeFirst = true);
// OnMyLINE -> "On my LINE"; "_" -> " - ", "__" -> ": ".
std::string UnCamelCase(std::string_view text);
// user_first_name -> "User first name" (at most the first 256 characters).
std::string UnSnakeCase(std::string_view text);
// The caption of an enumeration value: leading lower-case letters dropped, then
// UnCamelCase (ecMissingJSonFilename -> "Missing J son filename").
std::string EnumCaption(std::string_view name);
// Leading lower-case letters dropped (ecUnknownAction -> UnknownAction).
std::string EnumTrimRight(std::string_view name);

}  // namespace zarn
