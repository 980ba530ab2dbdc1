/*
 * Converts YAML texts with YamlToJson and compares the result with expected JSON, or checks that a
 * refused text raises EZarnException with a usable message.
 */
#include "core/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "core/zarn_errors.h"

namespace zarn {
namespace {

struct TYamlCase {
  const char* name;
  const char* text;
  const char* json;  // expected document, or nullptr when the text is refused
  const char* why = "";
};

// Only plain scalars are read as numbers, booleans or null: '12' in quotes stays text, and so does
// 1.2.3, which is no number.
const TYamlCase kYamlCases[] = {
    {"mapping and sequence", "a: 1\nb: [x, 'y', \"2\"]\nc:\n  - true\n  - ~\n",
     R"({"a":1,"b":["x","y","2"],"c":[true,null]})"},
    {"scalars by their reading", "i: -7\nd: 2.5\nt: True\nf: FALSE\nn: null\ns: 1.2.3\nq: '12'\n",
     R"({"i":-7,"d":2.5,"t":true,"f":false,"n":null,"s":"1.2.3","q":"12"})"},
    {"member order kept", "z: 1\na: 2\n", R"({"z":1,"a":2})"},
    {"empty document", "", "null"},
    {"mapping key not a scalar", "? [a, b]\n: 1\n", nullptr, "YAML mapping key is not a scalar"},
    {"bad syntax", "a: [1, 2\n", nullptr, ""},
};

class YamlTable : public ::testing::TestWithParam<TYamlCase> {};

TEST_P(YamlTable, ConvertsOrRefuses) {
  const TYamlCase& c = GetParam();
  // Comparing the dumped texts also checks member order and number form. The expected text is
  // parsed first, so its own spacing does not matter.
  if (c.json) {
    EXPECT_EQ(YamlToJson(c.text).dump(), Json::parse(c.json).dump());
    return;
  }
  try {
    YamlToJson(c.text);
    ADD_FAILURE() << "accepted";
  } catch (const EZarnException& e) {
    EXPECT_NE(std::string(e.what()).find(c.why), std::string::npos) << e.what();
    EXPECT_FALSE(std::string(e.what()).empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Yaml, YamlTable, ::testing::ValuesIn(kYamlCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// Bounds the nesting limit from both sides: 600 levels are refused, while 100 must pass. The
// expected text is again 100 brackets, the innermost pair being the empty sequence.
TEST(Yaml, DeepFlowNestingRefusedBeforeTheParser) {
  EXPECT_THROW(YamlToJson(std::string(600, '[') + std::string(600, ']')), EZarnException);
  EXPECT_EQ(YamlToJson(std::string(100, '[') + std::string(100, ']')).dump(),
            std::string(99, '[') + "[]" + std::string(99, ']'));
}

}  // namespace
}  // namespace zarn
