// Condition expressions, with names that resolve to a number, a text and nothing.
#include "core/expression.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarn;
  std::string text = fuzz::Text(data, size);
  return fuzz::Guarded([&] {
    EvaluateExpression(text, [](std::string_view name) -> std::optional<TExprValue> {
      if (name == "n") return TExprValue::Float(2.5);
      if (name == "s") return TExprValue::String("text");
      return std::nullopt;
    });
  });
}
