/*
 * Turns clipboard content into an array of rows and writes rows back. JSON is tried first and,
 * once offered, decides the result; plain text is read as CSV when there is no JSON.
 */
#include "gridwidget/so_clipboard.h"

#include "core/zarn_errors.h"
#include "gridwidget/soutils.h"

namespace zarn {

Json ReadClipboardAsJson(ISOClipboard& clipboard, ISOGridUI* ui) {
  Json result = Json::array();
  if (auto bytes = clipboard.FormatData(kSOJsonMimeType)) {
    std::string_view text(*bytes);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    Json parsed;
    if (!SOParse(text, parsed)) throw EZarnException(SOGridText("gsconst_invalid_clipboard"));
    // A single object becomes a one-row array; a bare number or string gives no rows.
    if (parsed.is_array())
      for (auto& row : parsed) result.push_back(std::move(row));
    else if (parsed.is_object())
      result.push_back(std::move(parsed));
    return result;
  }
  if (auto text = clipboard.Text()) {
    try {
      std::string_view t(*text);
      if (!t.empty() && t.back() == '\0') t.remove_suffix(1);
      // CSVToSO finishes before the first row is added, so a failure in it leaves result empty.
      for (auto& row : CSVToSO(t, 0, true)) result.push_back(std::move(row));
    } catch (const std::exception&) {
      if (ui) ui->ShowMessage(SOGridText("gsconst_invalid_clipboard"));
    }
  }
  return result;
}

void WriteClipboardJson(ISOClipboard& clipboard, const Json& rows, const std::string& text) {
  clipboard.SetData(SODump(rows), text);
}

}  // namespace zarn
