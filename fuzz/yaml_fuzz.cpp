// YAML of outside origin (configuration files of scripts and clients).
#include "core/yaml_reader.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] { YamlToJson(text); });
}
