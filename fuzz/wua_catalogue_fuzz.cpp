// Update catalogues of the agent's stand-in (catalogue.json of a scan package).
#include "fuzz/fuzz_support.h"
#include "platform/windows_update_agent.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  try {
    auto updates = platform::ParseWuaCatalogue(fuzz::Text(data, size));
    for (const auto& u : updates) (void)u.UpdateID.size();
  } catch (const platform::EWuaError&) {
  }
  return 0;
}
