// A Packages index: every record becomes a package entry, its control text and
// its JSON form.
#include "core/control_block.h"
#include "core/json_utils.h"
#include "fuzz/fuzz_support.h"
#include "packages/uVersion.h"
#include "packages/uzarnpackage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    Json records = ParsePackagesIndexDV(text, "repo", "https://repo.example/");
    for (const Json& record : records) {
      auto p = TZarnPackage::Create("", "0", "base");
      p->LoadFromDoc(record);
      p->ControlAsText();
      p->AsJson(-1);
      try {
        TVersion::Parse(p->GetAttributeString("version"));
      } catch (const EZarnException&) {
      }
    }
  });
}
