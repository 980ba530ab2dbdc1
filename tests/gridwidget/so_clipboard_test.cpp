/*
 * Reads rows from a fake clipboard and writes them to it. The JSON format takes precedence over
 * plain text, which is parsed as CSV, and both paths must give the same rows.
 */
#include "gridwidget/so_clipboard.h"

#include <gtest/gtest.h>

#include <map>

#include "core/zarn_errors.h"
#include "gridwidget/soutils.h"

#include "tests/gridwidget/grid_fakes.h"

namespace zarn {
namespace {



// A single object becomes one row and a bare number gives none. A leading byte order mark and
// trailing zero bytes are dropped; the length 11 keeps two such bytes in the string.
TEST(Clipboard, JsonFormat) {
  struct Case {
    std::string bytes;
    const char* rows;
  } cases[] = {
      {R"([{"a":1},{"b":"é"}])", R"([{"a":1},{"b":"é"}])"},
      {R"({"a":1})", R"([{"a":1}])"},
      {"42", "[]"},
      {"\xEF\xBB\xBF[1,2]", "[1,2]"},
      {std::string("[{\"a\":1}]\0\0", 11), R"([{"a":1}])"},
  };
  RecordingUI ui;
  for (const auto& c : cases) {
    FakeClipboard cb;
    cb.formats[kSOJsonMimeType] = c.bytes;
    cb.text = "ignored;text\n1;2";
    EXPECT_EQ(SODump(ReadClipboardAsJson(cb, &ui)), c.rows) << c.bytes;
  }
  EXPECT_TRUE(ui.messages.empty());
}

TEST(Clipboard, InvalidJsonFormatRaises) {
  // Empty bytes under the JSON format are an error too, unlike an absent format.
  for (std::string bad : {std::string("{nope"), std::string(100000, '[') + std::string(100000, ']'), std::string()}) {
    FakeClipboard cb;
    cb.formats[kSOJsonMimeType] = bad;
    try {
      ReadClipboardAsJson(cb, nullptr);
      ADD_FAILURE() << bad.substr(0, 10);
    } catch (const EZarnException& e) {
      EXPECT_STREQ(e.what(), "Invalid clipboard format. Expect JSON text");
    }
  }
}

TEST(Clipboard, TextIsCsv) {
  FakeClipboard cb;
  cb.text = std::string("a;b\n1;\"x;\"\"y\"\" z\"\n", 18) + '\0';
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, nullptr)), R"([{"a":1,"b":"x;\"y\" z"}])");
  cb.text = "";
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, nullptr)), "[{}]");  // one empty row
  cb.text.reset();
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, nullptr)), "[]");
}

TEST(Clipboard, RoundTripInBothFormats) {
  Json rows = Json::parse(R"([{"id":1,"name":"x;\"q\"","n":{"k":2.5}},{"id":2,"name":"é","n":{"k":true}}])");
  FakeClipboard cb;
  WriteClipboardJson(cb, rows, "id;name;n.k\n1;\"x;\"\"q\"\"\";2.5\n2;\"é\";true\n");
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, nullptr)), SODump(rows));
  // Without the JSON format the reader must use the CSV, where the heading n.k rebuilds the nested
  // object.
  cb.formats.clear();
  EXPECT_EQ(SODump(ReadClipboardAsJson(cb, nullptr)), SODump(rows));
}

}  // namespace
}  // namespace zarn
