// Reading rows from the clipboard, as "application/json" or as CSV text. The
// clipboard itself is behind ISOClipboard so that tests run without a display.
#pragma once

#include <optional>
#include <string>

#include "core/zarn_json.h"
#include "gridwidget/grid_ui.h"

namespace zarn {

inline constexpr const char* kSOJsonMimeType = "application/json";

class ISOClipboard {
 public:
  virtual ~ISOClipboard() = default;
  // The bytes offered under a format, nullopt when the format is not offered.
  virtual std::optional<std::string> FormatData(const std::string& mimeType) = 0;
  // Plain text as valid UTF-8, nullopt when no text is offered.
  virtual std::optional<std::string> Text() = 0;
  // Puts JSON (under "application/json") and plain text on the clipboard.
  virtual void SetData(const std::string& json, const std::string& text) = 0;
  // Puts plain text alone.
  virtual void SetText(const std::string& text) = 0;
};

// An array of rows; raises "Invalid clipboard format. Expect JSON text" when
// the JSON format does not parse; a CSV failure shows that text through ui
// and gives an empty array.
Json ReadClipboardAsJson(ISOClipboard& clipboard, ISOGridUI* ui);

// Writes rows as UTF-8 JSON without BOM and as plain text.
void WriteClipboardJson(ISOClipboard& clipboard, const Json& rows, const std::string& text);

}  // namespace zarn
