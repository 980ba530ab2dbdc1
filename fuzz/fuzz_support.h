// Shared by the fuzz targets: only EZarnException may leave a parser of outside
// input; anything else escapes the entry function and aborts the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/zarn_errors.h"

namespace zarn::fuzz {

template <class Fn>
int Guarded(Fn fn) {
  try {
    fn();
  } catch (const EZarnException&) {
  }
  return 0;
}

inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// The input cut at each byte `sep`.
std::vector<std::string> Split(const std::string& text, char sep);

// A folder of this process under the system temporary folder, made once.
const std::string& ScratchFolder();

}  // namespace zarn::fuzz
