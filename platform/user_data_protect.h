// Secrets kept for the current user only (per-user data protection). On Linux:
// AES-256-GCM under a random 32-byte key kept in a 0600 file of the user's
// configuration folder; the text is Base64(nonce | ciphertext | tag).
#pragma once

#include <string>

namespace zarn::platform {

// `purpose` binds the value to its use (authenticated, not secret). An empty
// value stays empty.
std::string ProtectUserData(const std::string& plain, const std::string& purpose);
// Raises std::runtime_error for a value that was not made for this user and purpose.
std::string UnprotectUserData(const std::string& protectedText, const std::string& purpose);

}  // namespace zarn::platform
