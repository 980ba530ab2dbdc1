// JSON configurations: the guarded reader, the writer and the description.
#include "core/json_config.h"
#include "core/json_utils.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    DescribeJsonConfig(text);
    Json doc = ReadJson(text);
    if (!doc.is_discarded()) ParseJson(DumpJson(doc));
  });
}
