// Scan package cabinets: the input is written to a file and read as the catalogue cabinet.
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "platform/windows_update_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string file = fuzz::ScratchFolder() + "/wsusscn2.cab";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    platform::ReadWuaCabinet(file);
  } catch (const platform::EWuaError&) {
  }
  return 0;
}
