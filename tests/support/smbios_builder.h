// SMBIOS tables laid out the way firmware publishes them, for tests that feed
// synthesised tables to the decoder or to outside tools.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn::test {

using Bytes = std::vector<uint8_t>;

// Builds a structure table the way firmware lays it out.
struct TableBuilder {
  std::string table;
  uint16_t nextHandle = 0;

  uint16_t Add(uint8_t type, Bytes body, std::vector<std::string> strings = {}) {
    uint16_t handle = nextHandle++;
    table += static_cast<char>(type);
    table += static_cast<char>(4 + body.size());
    table += static_cast<char>(handle & 0xFF);
    table += static_cast<char>(handle >> 8);
    table.append(body.begin(), body.end());
    for (const auto& s : strings) {
      table += s;
      table += '\0';
    }
    if (strings.empty()) table += '\0';
    table += '\0';
    return handle;
  }
};

inline void Put16(Bytes& b, size_t off, unsigned v) {
  b.at(off - 4) = v & 0xFF;
  b.at(off - 3) = (v >> 8) & 0xFF;
}
inline void Put32(Bytes& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(off - 4 + i) = (v >> (8 * i)) & 0xFF;
}

inline std::string EntryPoint3(uint32_t tableSize, uint64_t address) {
  std::string ep(24, '\0');
  ep.replace(0, 5, "_SM3_");
  ep[6] = 0x18;
  ep[7] = 3;  // 3.2
  ep[8] = 2;
  ep[0x0A] = 1;
  for (int i = 0; i < 4; ++i) ep[0x0C + i] = static_cast<char>((tableSize >> (8 * i)) & 0xFF);
  for (int i = 0; i < 8; ++i) ep[0x10 + i] = static_cast<char>((address >> (8 * i)) & 0xFF);
  uint8_t sum = 0;
  for (char c : ep) sum += static_cast<uint8_t>(c);
  ep[5] = static_cast<char>(-sum);
  return ep;
}

}  // namespace zarn::test
