// Rows as text: CSV, JSON, HTML, RTF and plain text, for the clipboard or a
// file. Plain C++ over the grid state; the cell text as shown comes from the
// caller, so OnGetText applies.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/zarn_json.h"
#include "gridwidget/grid_state.h"

namespace zarn {

// ---- Formats -------------------------------------------------------------------------------

enum TSOGridExportFormatOption { efoRtf, efoHtml, efoText, efoCsv, efoJson };
using TSOGridExportFormatOptions = uint8_t;  // bit (1 << option)
inline constexpr TSOGridExportFormatOptions SOExportBit(TSOGridExportFormatOption o) { return uint8_t(1u << o); }
inline constexpr TSOGridExportFormatOptions kSODefaultExportFormats = SOExportBit(efoCsv) | SOExportBit(efoJson);

struct TSOExportFormat {
  TSOGridExportFormatOption option;
  const char* name;
  const char* extension;
  const char* filter;  // "Label|pattern"
};
const TSOExportFormat& SOExportFormat(TSOGridExportFormatOption option);

// The filters of the formats in options, "|"-joined, in the order JSON, CSV, Text, HTML, RTF.
std::string GetExportDialogFilter(TSOGridExportFormatOptions options);
// The extension (".csv") of the format whose filter label is label; "" when none.
std::string SOExtensionOfFilterLabel(const std::string& label);

// ---- Row sources --------------------------------------------------------------------------

enum class TSOTextSource { tstAll, tstInitialized, tstSelected, tstCutCopySet, tstVisible, tstChecked };

// Nodes of a source: every row of Data in Data order for All, Initialized and
// Visible; the selected nodes in display order for the others.
std::vector<int> SOSourceNodes(const TSOGridState& state, TSOTextSource source);

// (node, column) -> the cell's text as shown.
using TSOCellTextFunc = std::function<std::string(int node, int column)>;

// ---- Renderings ---------------------------------------------------------------------------

// A caption line, then one line per row, each ended by CR LF. Columns in index
// order; numbers unquoted, null and missing as "", the rest quoted with inner
// quotes doubled (captions too).
std::string ContentToCSV(const TSOGridState& state, TSOTextSource source, char separator, bool visibleOnly,
                         bool translated);
// The rows as one compact array; each object keeps the columns' properties
// (names matched ignoring case, the row's own spelling kept), in column order.
std::string ContentToJSON(const TSOGridState& state, TSOTextSource source, bool visibleOnly);
// The nodes' rows reduced as ContentToJSON does, as a value.
Json SORowsToJSON(const TSOGridState& state, const std::vector<int>& nodes, bool visibleOnly);

// Captions, then a row per node: visible columns in display order, cells as shown.
std::string ContentToText(const TSOGridState& state, const std::vector<int>& nodes, const TSOCellTextFunc& text,
                          const std::string& separator);
std::string ContentToHTML(const TSOGridState& state, const std::vector<int>& nodes, const TSOCellTextFunc& text);
std::string ContentToRTF(const TSOGridState& state, const std::vector<int>& nodes, const TSOCellTextFunc& text);

// ---- Files ----------------------------------------------------------------------------------

enum class TSOExportKind { Csv, Json, Html, Rtf, Text };
// By the lower-cased extension; raises 'File extension "%s" is not valid to export.'.
TSOExportKind SOExportKindOfFile(const std::string& fileName);
// The rendering of the source for a file name's kind.
std::string SOExportText(const TSOGridState& state, TSOExportKind kind, TSOTextSource source,
                         const TSOCellTextFunc& text);
// Checks the extension first, then replaces the file through a temporary one
// in its folder; a failure raises the system's reason and leaves an old file whole.
void SOExportToFile(const TSOGridState& state, const std::string& fileName, TSOTextSource source,
                    const TSOCellTextFunc& text);

// ---- Escaping -----------------------------------------------------------------------------------

std::string SOHtmlEscape(std::string_view text);
// \ { } escaped, line breaks as \line, other characters past ASCII as \uN?.
std::string SORtfEscape(std::string_view text);

}  // namespace zarn
