// Control blocks: both line-end forms, then the records as strict JSON, as a
// package's control text and back.
#include "core/control_block.h"
#include "fuzz/fuzz_support.h"
#include "packages/uzarnpackage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    Json a = ParsePackagesIndex(text, "repo", "https://repo.example/", nullptr, "fr");
    Json b = ParsePackagesIndexDV(text);
    a.dump();
    b.dump();
    auto p = TZarnPackage::Create("", "0", "base");
    if (p->LoadFromControlText(text)) p->ControlAsText();
  });
}
