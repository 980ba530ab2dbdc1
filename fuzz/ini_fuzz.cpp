// Ini files: the input as a file, every section and key read, then one write.
#include <fstream>

#include "core/jyninifiles.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string path = fuzz::ScratchFolder() + "/fuzz.ini";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  return fuzz::Guarded([&] {
    TJynInifiles ini(path);
    for (const std::string& section : ini.ReadSections())
      for (const std::string& key : ini.ReadSection(section)) {
        ini.ReadString(section, key, "");
        ini.ReadBool(section, key, false);
        ini.ReadInt64(section, key, 0);
      }
    ini.WriteString("global", "fuzz", "1");
  });
}
