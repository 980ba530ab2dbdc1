// Offline domain join data: the NDR blob, and the same as base64 text.
#include "fuzz/fuzz_support.h"
#include "python/uDJoin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string bytes = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    TDJoin join;
    TDJoinParser::ParseBlob(bytes, join);
    TDJoin fromText;
    TDJoinParser::ParseBase64(bytes, fromText, false);
    TDJoinParser::ParseBase64(bytes, fromText, true);
  });
}
