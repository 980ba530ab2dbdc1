// Random bytes and texts drawn from the system's cryptographic generator
// (OpenSSL RAND_bytes), for secrets, passwords and unpredictable file names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zarn {

// `count` random bytes; raises EZarnException when the generator fails.
std::string RandomBytes(size_t count);

// `length` characters drawn uniformly from `alphabet` (no modulo bias).
std::string RandomText(size_t length, std::string_view alphabet);

// A password of `length` characters from A-Z, a-z, 0-9 and "!*+-.@_~"; drawn
// again until each of the four classes occurs (lengths below 4 skip that test).
std::string RandomPassword(int length);

}  // namespace zarn
