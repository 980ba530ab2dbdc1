// The largest package members read into memory, in one place. Each is refused
// from its declared or file size, before a byte of it is read. Generous for real
// packages: a manifest of 27,000 files is about 3 MB.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn::pkgint {

inline constexpr uint64_t kMaxControlBytes = uint64_t{8} << 20;
inline constexpr uint64_t kMaxManifestBytes = uint64_t{64} << 20;
inline constexpr uint64_t kMaxSignatureBytes = uint64_t{64} << 10;
inline constexpr uint64_t kMaxCertificateBytes = uint64_t{4} << 20;

// The limit of a member ("ZARN/control", letter case and "\\" ignored); no limit
// (UINT64_MAX) for the others.
uint64_t MemberSizeLimit(std::string_view member);

// Raises EZarnCorruptedFiles "<where>: member <member> is too large (<size> bytes,
// more than the <limit> allowed)" when size passes the member's limit.
void CheckMemberSize(const std::string& where, const std::string& member, uint64_t size);

}  // namespace zarn::pkgint
