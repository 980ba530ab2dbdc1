/*
 * Writes the rows of a grid as CSV, JSON, HTML, RTF or plain text and describes these formats for
 * save dialogs. SOExportToFile takes the kind from the file's extension, SOExportText chooses the
 * rows and the writer, and the finished text goes to WriteFileAtomic in one piece. CSV and JSON
 * read the row's values by property name, with the columns in index order. HTML, RTF and text ask
 * the caller's cell text function and follow the displayed column order. The grid state is only
 * read.
 */
#include "gridwidget/grid_export.h"

#include <algorithm>

#include "core/atomic_file.h"
#include "gridwidget/grid_ui.h"
#include "gridwidget/soutils.h"
#include "gridwidget/text_fold.h"

namespace zarn {

namespace {

// The first entry is also what SOExportFormat gives for an option it does not find. The part of
// each filter before "|" serves as the key in SOExtensionOfFilterLabel, so these labels must stay
// distinct.
constexpr TSOExportFormat kFormats[] = {
    {efoRtf, "RTF", ".rtf", "RTF (*.rtf)|*.rtf"},
    {efoHtml, "HTML", ".html", "HTML (*.html)|*.html"},
    // The filter and ExportToFile agree on ".txt".
    {efoText, "Text", ".txt", "Text (*.txt)|*.txt"},
    {efoCsv, "CSV", ".csv", "CSV (*.csv)|*.csv"},
    {efoJson, "JSON", ".json", "JSON (*.json)|*.json"},
};

// Keeps the index order of Columns(), so the display order of the columns has no effect on CSV and
// JSON.
std::vector<int> ExportColumns(const TSOGridState& state, bool visibleOnly) {
  std::vector<int> cols;
  const auto& all = state.Columns();
  for (size_t i = 0; i < all.size(); ++i)
    if (!visibleOnly || all[i].Visible) cols.push_back(int(i));
  return cols;
}

std::vector<int> ShownColumns(const TSOGridState& state) {
  std::vector<int> cols;
  for (int c : state.ColumnsInDisplayOrder())
    if (state.Columns()[size_t(c)].Visible) cols.push_back(c);
  return cols;
}

// A quote inside the text is doubled, so say "hi" becomes "say ""hi""". Separators and line breaks
// stay as they are, since the outer quotes enclose them.
void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

std::string LowerAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// Next UTF-8 code point; a stray byte comes back as itself.
char32_t NextCodePoint(std::string_view s, size_t& pos) {
  unsigned char lead = static_cast<unsigned char>(s[pos]);
  // The lead byte gives the length: 0xC3 announces 2 bytes. A continuation byte, or one from 0xF8
  // up, gets length 1 and comes back as itself, as does a sequence cut off by the end of the text.
  // The caller must keep pos below the size.
  size_t len = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
  if (len == 1 || pos + len > s.size()) {
    ++pos;
    return lead;
  }
  // Keeps the payload bits of the lead byte: the mask is 0x1F for 2 bytes, 0x0F for 3 and 0x07 for
  // 4. For C3 A9 that leaves 3, and the loop makes it (3 << 6) | 0x29 = 0xE9.
  char32_t c = lead & (0xFF >> (len + 1));
  for (size_t i = 1; i < len; ++i) {
    unsigned char b = static_cast<unsigned char>(s[pos + i]);
    // Only the lead byte is used up here, so the byte that broke the sequence is read afresh by
    // the next call and a letter in that place is not lost.
    if ((b & 0xC0) != 0x80) {
      ++pos;
      return lead;
    }
    c = (c << 6) | (b & 0x3F);
  }
  pos += len;
  return c;
}

void AppendRtfUnit(std::string& out, unsigned unit) {
  int n = unit > 32767 ? int(unit) - 65536 : int(unit);
  out += "\\u" + std::to_string(n) + "?";
}

}  // namespace

const TSOExportFormat& SOExportFormat(TSOGridExportFormatOption option) {
  for (const auto& f : kFormats)
    if (f.option == option) return f;
  return kFormats[0];
}

std::string GetExportDialogFilter(TSOGridExportFormatOptions options) {
  std::string out;
  // The order of the dialog entries comes from this list and not from kFormats. CSV and RTF
  // together give "CSV (*.csv)|*.csv|RTF (*.rtf)|*.rtf"; no option gives an empty text.
  for (auto o : {efoJson, efoCsv, efoText, efoHtml, efoRtf}) {
    if (!(options & SOExportBit(o))) continue;
    if (!out.empty()) out += "|";
    out += SOExportFormat(o).filter;
  }
  return out;
}

std::string SOExtensionOfFilterLabel(const std::string& label) {
  for (const auto& f : kFormats) {
    std::string_view filter(f.filter);
    // Compares the whole label, so "CSV (*.csv)" gives ".csv" while "CSV" alone finds nothing.
    if (filter.substr(0, filter.find('|')) == label) return f.extension;
  }
  return {};
}

std::vector<int> SOSourceNodes(const TSOGridState& state, TSOTextSource source) {
  switch (source) {
    // These three sources give the same list: the nodes that have row data, in node order rather
    // than displayed order.
    case TSOTextSource::tstAll:
    case TSOTextSource::tstInitialized:
    case TSOTextSource::tstVisible: {
      std::vector<int> nodes;
      nodes.reserve(size_t(state.NodeCount()));
      for (int n = 0; n < state.NodeCount(); ++n)
        if (state.GetNodeSOData(n)) nodes.push_back(n);
      return nodes;
    }
    default:
      return state.SelectedNodes();
  }
}

// ---- CSV and JSON ----------------------------------------------------------------------------------

std::string ContentToCSV(const TSOGridState& state, TSOTextSource source, char separator, bool visibleOnly,
                         bool translated) {
  std::vector<int> cols = ExportColumns(state, visibleOnly);
  const auto& columns = state.Columns();
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += separator;
    const TSOGridColumn& c = columns[size_t(cols[i])];
    AppendQuoted(out, translated ? c.Text : c.PropertyName);
  }
  out += "\r\n";
  for (int node : SOSourceNodes(state, source)) {
    const Json* row = state.GetNodeSOData(node);
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) out += separator;
      const Json* v = row ? SOGetPath(*row, columns[size_t(cols[i])].PropertyName) : nullptr;
      // A missing value and a JSON null both become an empty quoted field. Numbers stay without
      // quotes, so the number 12 and the text "12" can still be told apart in the file.
      if (!v || v->is_null())
        out += "\"\"";
      else if (v->is_number())
        out += v->dump();  // JSON number text: the same in every locale
      else if (v->is_string())
        AppendQuoted(out, v->get_ref<const std::string&>());
      else
        AppendQuoted(out, SOAsString(*v));
    }
    out += "\r\n";
  }
  return out;
}

Json SORowsToJSON(const TSOGridState& state, const std::vector<int>& nodes, bool visibleOnly) {
  std::vector<int> cols = ExportColumns(state, visibleOnly);
  std::vector<std::string> names, folded;
  for (int c : cols) {
    names.push_back(state.Columns()[size_t(c)].PropertyName);
    // The column names are folded once here; the search below then folds only the keys of the row.
    folded.push_back(SOFoldCase(names.back()));
  }
  Json out = Json::array();
  for (int node : nodes) {
    const Json* row = state.GetNodeSOData(node);
    if (!row) continue;
    // A row that is no object, such as a plain number, has no properties to pick and is copied
    // whole.
    if (!row->is_object()) {
      out.push_back(*row);
      continue;
    }
    Json obj = Json::object();
    for (size_t i = 0; i < names.size(); ++i) {
      // The exact name wins; only without it is the first key that matches regardless of case
      // taken. The output keeps the row's own spelling, so a column "Name" that finds "name"
      // writes "name".
      auto it = row->find(names[i]);
      if (it == row->end()) {
        for (auto m = row->begin(); m != row->end(); ++m)
          if (SOFoldCase(m.key()) == folded[i]) {
            it = m;
            break;
          }
      }
      // A property the row lacks is left out instead of being written as null, so the objects may
      // differ in their members.
      if (it != row->end()) obj[it.key()] = *it;
    }
    out.push_back(std::move(obj));
  }
  return out;
}

std::string ContentToJSON(const TSOGridState& state, TSOTextSource source, bool visibleOnly) {
  return SODump(SORowsToJSON(state, SOSourceNodes(state, source), visibleOnly));
}

// ---- Text, HTML, RTF ------------------------------------------------------------------------------------

std::string ContentToText(const TSOGridState& state, const std::vector<int>& nodes, const TSOCellTextFunc& text,
                          const std::string& separator) {
  std::vector<int> cols = ShownColumns(state);
  std::string out;
  for (size_t i = 0; i < cols.size(); ++i) {
    if (i) out += separator;
    out += state.Columns()[size_t(cols[i])].Text;
  }
  out += "\r\n";
  for (int node : nodes) {
    for (size_t i = 0; i < cols.size(); ++i) {
      if (i) out += separator;
      out += text(node, cols[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::string SOHtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\r':
        // Steps over the line feed of a CR LF pair, which would otherwise give two breaks.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "<br>";
        break;
      case '\n': out += "<br>"; break;
      default: out += c;
    }
  }
  return out;
}

std::string ContentToHTML(const TSOGridState& state, const std::vector<int>& nodes, const TSOCellTextFunc& text) {
  std::vector<int> cols = ShownColumns(state);
  std::string out =
      "<!DOCTYPE html>\r\n<html><head><meta charset=\"utf-8\"><title></title></head><body>\r\n"
      "<table border=\"1\" cellspacing=\"0\" cellpadding=\"2\">\r\n<tr>";
  for (int c : cols) out += "<th>" + SOHtmlEscape(state.Columns()[size_t(c)].Text) + "</th>";
  out += "</tr>\r\n";
  for (int node : nodes) {
    out += "<tr>";
    for (int c : cols) out += "<td>" + SOHtmlEscape(text(node, c)) + "</td>";
    out += "</tr>\r\n";
  }
  out += "</table>\r\n</body></html>\r\n";
  return out;
}

std::string SORtfEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = NextCodePoint(text, pos);
    // These three characters are RTF syntax; written bare they would start a control word or open
    // or close a group.
    if (c == '\\' || c == '{' || c == '}') {
      out += '\\';
      out += char(c);
    } else if (c == '\r') {
      if (pos < text.size() && text[pos] == '\n') ++pos;
      out += "\\line ";
    } else if (c == '\n') {
      out += "\\line ";
    } else if (c == '\t') {
      out += "\\tab ";
    } else if (c < 0x20 || c == 0x7F) {
      // other control characters have no text to show
    } else if (c < 0x80) {
      out += char(c);
    } else if (c > 0xFFFF) {
      char32_t v = c - 0x10000;
      AppendRtfUnit(out, 0xD800 + unsigned(v >> 10));
      AppendRtfUnit(out, 0xDC00 + unsigned(v & 0x3FF));
    } else {
      AppendRtfUnit(out, unsigned(c));
    }
  }
  return out;
}

std::string ContentToRTF(const TSOGridState& state, const std::vector<int>& nodes, const TSOCellTextFunc& text) {
  std::vector<int> cols = ShownColumns(state);
  std::string rowDef = "\\trowd\\trgaph60";
  long x = 0;
  for (int c : cols) {
    // \cellx wants the right edge of each cell and not its width, so the widths add up: 100 and 50
    // pixels give 1500 and 2250. An inch has 1440 twips, hence 15 per pixel.
    x += long(state.Columns()[size_t(c)].Width) * 15;  // twips at 96 DPI
    rowDef += "\\cellx" + std::to_string(x);
  }
  std::string out = "{\\rtf1\\ansi\\ansicpg1252\\uc1\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0\\fs18\r\n";
  out += rowDef + "\r\n\\b ";
  for (int c : cols) out += "\\intbl " + SORtfEscape(state.Columns()[size_t(c)].Text) + "\\cell ";
  out += "\\b0\\row\r\n";
  for (int node : nodes) {
    // An RTF row carries its own cell layout, so the definition is repeated before each one and
    // the columns line up with the heading.
    out += rowDef + "\r\n";
    for (int c : cols) out += "\\intbl " + SORtfEscape(text(node, c)) + "\\cell ";
    out += "\\row\r\n";
  }
  out += "}\r\n";
  return out;
}

// ---- Files --------------------------------------------------------------------------------------------------

TSOExportKind SOExportKindOfFile(const std::string& fileName) {
  size_t slash = fileName.find_last_of('/');
  size_t dot = fileName.rfind('.');
  // A dot in a folder name does not count: "/a.b/file" has no extension and so ends in the
  // exception below.
  std::string ext = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? std::string()
                                                                                            : fileName.substr(dot);
  std::string lower = LowerAscii(ext);
  if (lower == ".csv") return TSOExportKind::Csv;
  if (lower == ".json") return TSOExportKind::Json;
  if (lower == ".html" || lower == ".htm") return TSOExportKind::Html;
  if (lower == ".rtf") return TSOExportKind::Rtf;
  if (lower == ".txt") return TSOExportKind::Text;
  // Also reached for a name without an extension; the message shows the extension as typed, not in
  // lower case.
  throw EZarnException(SOFormatS(SOGridText("gsconst_badexportextension"), {ext}));
}

std::string SOExportText(const TSOGridState& state, TSOExportKind kind, TSOTextSource source,
                         const TSOCellTextFunc& text) {
  switch (kind) {
    case TSOExportKind::Csv:
      // Files get the visible columns only, a comma as separator and the column captions as
      // headings; the JSON branch keeps property names as keys.
      return ContentToCSV(state, source, ',', true, true);
    case TSOExportKind::Json:
      return ContentToJSON(state, source, true);
    case TSOExportKind::Html:
      return ContentToHTML(state, SOSourceNodes(state, source), text);
    case TSOExportKind::Rtf:
      return ContentToRTF(state, SOSourceNodes(state, source), text);
    case TSOExportKind::Text:
      return ContentToText(state, SOSourceNodes(state, source), text, ",");
  }
  // Reached only by a value outside the listed kinds, which gives an empty text.
  return {};
}

void SOExportToFile(const TSOGridState& state, const std::string& fileName, TSOTextSource source,
                    const TSOCellTextFunc& text) {
  // An unknown extension throws here, before any text is built or the file is touched.
  TSOExportKind kind = SOExportKindOfFile(fileName);
  WriteFileAtomic(fileName, SOExportText(state, kind, source, text));
}

}  // namespace zarn
