// The command line: parameters cut at NUL bytes, split and looked up.
#include "cli/command_line.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  auto params = fuzz::Split(fuzz::Text(data, size), '\0');
  return fuzz::Guarded([&] {
    ParseCommandLine(params);
    for (const auto& p : params) {
      DecodeBase64Option(p);
      ParseBooleanWord(p);
      StrToInt32(p);
    }
  });
}
