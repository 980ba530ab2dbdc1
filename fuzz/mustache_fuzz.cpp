// Templates: the input is the template and its own partial "p".
#include "core/json_utils.h"
#include "core/uzarnmustache.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  // The initializer of this static runs once per process, on the first input, so the limits are
  // set before any template is parsed.
  static const bool limited = [] {
    SetMustacheLimits({200000, size_t{1} << 20});
    return true;
  }();
  (void)limited;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    static const Json context = ParseJson(
        R"({"a":true,"n":3,"s":"x<y","list":[1,2,{"k":"v"},[]],"o":{"p":{"q":"deep"}},"e":[]})");
    // Partial "p" is the input itself, so a template that includes p includes itself again.
    TMustachePartials partials{{"p", text}, {"q", "{{#list}}{{.}}{{/list}}"}};
    auto parsed = TZarnMustache::Parse(text);
    parsed->Render(context, &partials, true);
    parsed->Render(context, nullptr, false);
  });
}
