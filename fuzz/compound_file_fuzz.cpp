// Windows Installer packages: the compound file container read from the input as a file.
#include <fstream>

#include "fuzz/fuzz_support.h"
#include "platform/compound_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string path = fuzz::ScratchFolder() + "/fuzz.msi";
  {
    // The inner block closes the stream, so the bytes are on file before Open reads them.
    // Truncation removes the tail of a longer earlier input at the same path.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  return fuzz::Guarded([&] {
    platform::CompoundFile f = platform::CompoundFile::Open(path);
    // A refused container is an ordinary outcome for arbitrary input.
    if (f.Status() != platform::CfbStatus::ok) return;
    for (const auto& e : f.Entries()) {
      std::string content;
      if (e.type == platform::CfbType::stream) f.ReadStream(e, content, 1 << 20);
    }
  });
}
