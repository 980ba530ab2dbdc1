// Version texts, one per line: read, written, incremented and compared.
#include "core/zarnutils.h"
#include "fuzz/fuzz_support.h"
#include "packages/uVersion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  auto lines = fuzz::Split(fuzz::Text(data, size), '\n');
  return fuzz::Guarded([&] {
    for (size_t i = 0; i < lines.size(); ++i) {
      // Sits outside the inner try, so an exception from the comparison leaves the loop, whereas a
      // line that fails to parse only skips its own writing and increments.
      if (i > 0) CompareVersion(lines[i - 1], lines[i]);
      try {
        TVersion v = TVersion::Parse(lines[i]);
        v.ToString();
        v.Increment(vpUnknow);
        v.Increment(vpMajor);
      } catch (const EZarnException&) {
      }
    }
  });
}
