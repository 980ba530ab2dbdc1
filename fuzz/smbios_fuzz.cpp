// SMBIOS tables: the first two bytes are the version, the rest the table.
#include "core/smbios_info.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  if (size < 2) return 0;
  platform::SmbiosRaw raw{data[0], data[1], fuzz::Text(data + 2, size - 2)};
  return fuzz::Guarded([&] {
    auto decoded = DecodeSmbios(raw);
    decoded.full.dump();
    decoded.bios.dump();
  });
}
