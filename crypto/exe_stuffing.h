// Text data carried inside the Authenticode signature of a signed PE file, outside
// what the signature covers: one extra self-signed certificate ("CN=zarn stuffed
// data", CA:FALSE, made with a throw-away P-256 key) is appended to the
// certificates of the SignedData, with the text as the value of a private
// extension. The image digest and the signer are untouched, so the file still
// verifies; the data itself is not protected by the signature.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/zarn_errors.h"

namespace zarn {

ZARN_DECLARE_EXCEPTION(EStuffExe, EZarnException);

// Most bytes of (escaped) text a file takes.
constexpr size_t kMaxStuffBytes = 60000;
// Object identifier of the extension that holds the text.
constexpr const char* kStuffExtensionOid = "2.25.289127227070607283084065798178351388868";

// Zero byte -> "~0", "~" -> "~~": the stored text holds no zero byte.
std::string EscapeStuff(std::string_view text);
// "~0" -> zero byte, "~" + another character -> that character; a lone "~" at the
// end stays.
std::string UnescapeStuff(std::string_view text);

// Writes newExe as a copy of exe carrying `stuff` (already escaped). Raises
// EStuffExe: "MainFile=NewFile=%", "Nothing to Stuff in %", "Too much data (%) to
// Stuff within %", "Stuff should be pure Text for %", "No signature found in %",
// "Certificate table of % is not at the end of the file", "% is already stuffed".
// A failure leaves no new file and no temporary file.
void StuffExeFile(const std::string& exe, const std::string& newExe, std::string_view stuff);

// Lower-case hexadecimal SHA-256 of the bytes.
std::string Sha256Hex(std::string_view data);

// The (escaped) text stuffed into a signed file; none when it carries none.
// Raises EStuffExe "No signature found in %" for unsigned or non-PE files and the
// table text above.
std::optional<std::string> ReadExeStuff(const std::string& exe);

}  // namespace zarn
