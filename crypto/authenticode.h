// Authenticode check of Windows executables: the image digest, the PKCS#7
// SignedData of the first certificate-table entry, its signer, an optional
// RFC 3161 or legacy timestamp, the chain to the trusted roots and the signer's
// usage, with each failure mapped to the Windows status code a Windows check
// would give. Also the built-in trust data a packager supplies at build time,
// and the rendering of Windows status codes with their constant names.
#pragma once

#include <cstdint>
#include <string>

#include "core/jynstrings.h"

namespace zarn {

// ---- Status codes ------------------------------------------------------------

constexpr uint32_t kStatusStgEFileNotFound = 0x80030002;        // STG_E_FILENOTFOUND
constexpr uint32_t kStatusCryptEFileError = 0x80092003;         // CRYPT_E_FILE_ERROR
constexpr uint32_t kStatusTrustENoSignerCert = 0x80096002;      // TRUST_E_NO_SIGNER_CERT
constexpr uint32_t kStatusTrustECertSignature = 0x80096004;     // TRUST_E_CERT_SIGNATURE
constexpr uint32_t kStatusTrustEBadDigest = 0x80096010;         // TRUST_E_BAD_DIGEST
constexpr uint32_t kStatusTrustEBasicConstraints = 0x80096019;  // TRUST_E_BASIC_CONSTRAINTS
constexpr uint32_t kStatusTrustESubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr uint32_t kStatusTrustENoSignature = 0x800B0100;       // TRUST_E_NOSIGNATURE
constexpr uint32_t kStatusCertEExpired = 0x800B0101;            // CERT_E_EXPIRED
constexpr uint32_t kStatusCertEUntrustedRoot = 0x800B0109;      // CERT_E_UNTRUSTEDROOT
constexpr uint32_t kStatusCertEChaining = 0x800B010A;           // CERT_E_CHAINING
constexpr uint32_t kStatusCertEWrongUsage = 0x800B0110;         // CERT_E_WRONG_USAGE

// ---- The check ---------------------------------------------------------------

// 0 when the embedded signature of the file is trusted, with the signer's simple
// display name and the lower-case SHA-1 thumbprint of its certificate; otherwise
// a status code (upper 32 bits zero) and both outputs empty. Never raises.
// Roots: the host's system certificates and <platform root>/certstore/ROOT.pem;
// intermediates: the signature's certificates and the "CA" store.
uint64_t CheckExeSigningCertificate(const std::string& fileName, std::string& signerName,
                                    std::string& thumbprint);

// The same for the embedded signature of a Windows Installer package (the digest
// over its streams and storages as signing tools compute it); the name is the
// signer's CN, else its O, else "".
uint64_t CheckMsiSignature(const std::string& fileName, std::string& signerName, std::string& thumbprint);

// ---- Built-in trust data (CMake cache values; empty unless configured) ----------

// ZARN_TRUSTED_SIGNER_THUMBPRINTS: the thumbprints trusted for the agent setup program.
TStringArray TrustedSignerThumbprints();
// ZARN_CODE_SIGNING_PEM: the certificate that verifies the server's hash list.
std::string CodeSigningJynPEM();

// ---- Windows status names ----------------------------------------------------

// The names of the winerror.h constants whose value is the code, joined by ",".
std::string WinErrorCodeName(uint64_t code);
// "$" and at least eight upper-case hex digits, " (", the names, ")"; empty
// when no constant carries the code.
std::string WinErrorCodeText(uint64_t code);

}  // namespace zarn
