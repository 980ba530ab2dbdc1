/*
 * Supplies the grid's built-in English texts and passes them through a replaceable translation
 * hook. SOGridText looks an id up in a constant table and hands the row it finds to translate,
 * which calls the installed translator or, when there is none, returns the English text. The
 * translator is the one piece of mutable state here, shared by the whole process and set through
 * SetSOTranslator. Texts are resolved anew on each call, so a translator installed later affects
 * the next lookup but not strings already returned.
 */
#include "gridwidget/grid_ui.h"

#include <cstring>

namespace zarn {

namespace {

// Holds the hook as a function-local static, so it is constructed on first use and can be reached
// even from the initializers of other static objects. It returns a reference because
// SetSOTranslator assigns through it. The language guards only the construction: nothing here
// locks later reads or writes, so install the translator before other threads ask for texts.
TSOTranslator& Translator() {
  static TSOTranslator t;
  return t;
}

// One table row. The members hold bare pointers, which is enough because the rows point at string
// literals that live as long as the program.
struct GridText {
  // Groups the texts for the translator; the lookup does not compare it.
  const char* context;
  // The search key, compared exactly and with case.
  const char* id;
  // The English fallback, also given to the translator as its source text.
  const char* text;
};

// Ids must be unique across all contexts, since SOGridText stops at the first row whose id matches
// and a later duplicate would never be reached. Texts may repeat: "Find" stands under both
// gsconst_finddialog and gsconst_findbutton, so only the id tells them apart. Placeholders such as
// %d and %s are returned unfilled, so a translation has to keep their number, kinds and order to
// suit the same arguments. The trailing spaces in "Chart per " and "Col " are part of the text.
constexpr GridText kGridTexts[] = {
    // Auto-filters and the label
    {"sogrid", "gsconst_gridfilterenabled", "Enable AutoFilter"},
    {"sogrid", "gsconst_gridfilterclear", "Clear filter"},
    {"sogrid", "gsconst_gridfiltercustomexpression", "Custom expression"},
    {"sogrid", "gsconst_gridfiltercustomexpressioncaption",
     "Type a custom expression:\r(you can add \"*\" at the beginning and/or end for partial match)"},
    {"sogrid", "gsconst_gridfiltercustomexpressionremove", "Remove custom expression"},
    {"sogrid", "gsconst_gridfilterclearall", "Clear all filters"},
    {"sogrid", "gsconst_total_elements", "Total : %d elements"},
    {"sogrid", "gsconst_selected_total", "Selected / Total : %d / %d"},
    {"sogrid", "gsconst_invalid_clipboard", "Invalid clipboard format. Expect JSON text"},
    // Menus, search and row commands
    {"sogrid", "gsconst_norecordfind", "No more record found for \"%s\""},
    {"sogrid", "gsconst_confirmation", "Confirm"},
    {"sogrid", "gsconst_find", "Search..."},
    {"sogrid", "gsconst_findnext", "Find next"},
    {"sogrid", "gsconst_copy", "Copy"},
    {"sogrid", "gsconst_copycell", "Copy cell"},
    {"sogrid", "gsconst_copyspecial", "Copy special..."},
    {"sogrid", "gsconst_cut", "Cut"},
    {"sogrid", "gsconst_paste", "Paste"},
    {"sogrid", "gsconst_deleterows", "Delete selected rows"},
    {"sogrid", "gsconst_confdeleterow", "Confirm the deletion of the %d selected rows ?"},
    {"sogrid", "gsconst_selectall", "Select all rows"},
    {"sogrid", "gsconst_exportselected", "Export selected rows to file..."},
    {"sogrid", "gsconst_exportall", "Export all rows to file..."},
    {"sogrid", "gsconst_customizecolumns", "Customize columns..."},
    {"sogrid", "gsconst_advancedcustomizecolumns", "Advanced customize of table..."},
    {"sogrid", "gsconst_showhidecolumns", "Show/hide columns"},
    {"sogrid", "gsconst_showallcolumns", "Show all columns"},
    {"sogrid", "gsconst_hideallcolumns", "Hide all columns"},
    {"sogrid", "gsconst_restoredefaultcolumns", "Restore default columns"},
    {"sogrid", "gsconst_removecustomcolumn", "Remove custom column"},
    {"sogrid", "gsconst_gridchartshow", "Show chart"},
    {"sogrid", "gsconst_gridchartotherslabel", "Others"},
    {"sogrid", "gsconst_copyspecialformat", "Format not enabled to copy from it."},
    {"sogrid", "gsconst_badexportextension", "File extension \"%s\" is not valid to export."},
    {"sogrid", "gsconst_charttitle", "Chart per "},
    // Find dialog
    {"sogrid", "gsconst_finddialog", "Find"},
    {"sogrid", "gsconst_findwhat", "Text to find:"},
    {"sogrid", "gsconst_findwholeword", "Whole word"},
    {"sogrid", "gsconst_findbutton", "Find"},
    {"sogrid", "gsconst_cancelbutton", "Cancel"},
    {"sogrid", "gsconst_okbutton", "OK"},
    // Copy special
    {"ucopyspecial", "gsconst_copyspecialcaption", "Copy Special"},
    {"ucopyspecial", "gsconst_copyspecialformatlabel", "Format"},
    {"ucopyspecial", "gsconst_copyspecialrows", "Rows"},
    {"ucopyspecial", "gsconst_copyspecialcolumns", "Columns"},
    {"ucopyspecial", "gsconst_copyspecialvisibleonly", "Visible only"},
    {"ucopyspecial", "gsconst_copyspecialvisibleonlyhint", "Visible only\n- uncheck it to use all columns"},
    {"ucopyspecial", "gsconst_copyspecialtranslated", "Translated"},
    {"ucopyspecial", "gsconst_copyspecialtranslatedhint",
     "Translated columns captions\n- uncheck it to use PropertyName"},
    {"ucopyspecial", "gsconst_rowsall", "All"},
    {"ucopyspecial", "gsconst_rowsselected", "Selected"},
    // Column editor
    {"sogrideditor", "gsconst_editorcaption", "SOGridEditor"},
    {"sogrideditor", "gsconst_editorcolumnindex", "Column index"},
    {"sogrideditor", "gsconst_editorposition", "Position"},
    {"sogrideditor", "gsconst_editorcolumntitle", "Column title"},
    {"sogrideditor", "gsconst_editorpropertyname", "Property name"},
    {"sogrideditor", "gsconst_editortype", "Editor Type"},
    {"sogrideditor", "gsconst_editortypestring", "String"},
    {"sogrideditor", "gsconst_editortypenumeric", "Numeric"},
    {"sogrideditor", "gsconst_editortypedate", "Date"},
    {"sogrideditor", "gsconst_editortypelookup", "Lookup"},
    {"sogrideditor", "gsconst_editortypeobjectdialog", "ObjectDialog"},
    {"sogrideditor", "gsconst_editortypecheckbox", "Checkbox"},
    {"sogrideditor", "gsconst_editorpastejson", "Paste json template data"},
    {"sogrideditor", "gsconst_editorpastecsv", "Paste CSV data"},
    {"sogrideditor", "gsconst_editoraddcolumn", "Add column"},
    {"sogrideditor", "gsconst_editordelcolumn", "Del column"},
    {"sogrideditor", "gsconst_editorupdatecolumn", "Update Column"},
    {"sogrideditor", "gsconst_editorcopysettings", "Copy grid configuration to clipboard"},
    {"sogrideditor", "gsconst_editoraddcolumns", "Add missing columns from sample data"},
    {"sogrideditor", "gsconst_editorremoveallcolumns", "Remove all columns"},
    {"sogrideditor", "gsconst_editornotjsonarray", "Clipboard content is not a valid json Array of records"},
    {"sogrideditor", "gsconst_editornewcolumn", "Col "},
    // Chart
    {"ugridchart", "gsconst_chartcaption", "Chart"},
    {"ugridchart", "gsconst_chartpie", "Pie"},
    {"ugridchart", "gsconst_chartcopy", "Copy to clipboard"},
    {"ugridchart", "gsconst_chartcustomize", "Customize"},
    {"ugridchart", "gsconst_chartclose", "Close"},
    {"ugridchart", "gsconst_chartrestore", "Restore"},
    {"ugridchart", "gsconst_charttitlehint", "Title"},
    {"ugridchart", "gsconst_chartvalues", "Values"},
    {"ugridchart", "gsconst_chartmostused", "Most used values"},
    {"ugridchart", "gsconst_charttopused", "Top used"},
    {"ugridchart", "gsconst_chartshowlabels", "Show labels"},
    {"ugridchart", "gsconst_chartlabelwords", "Label words"},
    {"ugridchart", "gsconst_chartlabelangle", "Label angle"},
    {"ugridchart", "gsconst_chartrotate", "Rotate labels"},
    {"ugridchart", "gsconst_chartdistance", "Distance"},
    {"ugridchart", "gsconst_chartattachment", "Mark attachment"},
    {"ugridchart", "gsconst_chartattachdefault", "Default"},
    {"ugridchart", "gsconst_chartattachedge", "Edge"},
    {"ugridchart", "gsconst_chartattachcenter", "Center"},
    {"ugridchart", "gsconst_chartpositions", "Mark positions"},
    {"ugridchart", "gsconst_chartposaround", "Around"},
    {"ugridchart", "gsconst_chartposinside", "Inside"},
    {"ugridchart", "gsconst_chartposleftright", "Left / right"},
    {"ugridchart", "gsconst_chartposcentered", "Mark positions centered"},
    {"ugridchart", "gsconst_chartinnerradius", "Inner radius %"},
    {"ugridchart", "gsconst_chartstartangle", "Start angle"},
    {"ugridchart", "gsconst_chartanglerange", "Angle range"},
    {"ugridchart", "gsconst_chart3d", "3D"},
    {"ugridchart", "gsconst_chartdepth", "Depth"},
    {"ugridchart", "gsconst_chartbrightness", "Brightness delta"},
    {"ugridchart", "gsconst_chartviewangle", "View angle"},
    {"ugridchart", "gsconst_chartorientation", "Orientation"},
    {"ugridchart", "gsconst_chartornormal", "normal"},
    {"ugridchart", "gsconst_chartorhorizontal", "horizontal"},
    {"ugridchart", "gsconst_chartorvertical", "vertical"},
};

}  // namespace

// Replaces the previous translator for all later lookups. Passing an empty one brings the English
// texts back, because translate tests the hook before calling it.
void SetSOTranslator(TSOTranslator translator) { Translator() = std::move(translator); }

// The parameter order is context, text, id, whereas a table row is context, id, text. All of them
// are strings, so swapped arguments would still compile.
std::string translate(const std::string& context, const std::string& text, const std::string& id) {
  // The translator's result is returned as it is, even when empty; a translator that does not know
  // an id must itself return the text it was given.
  if (Translator()) return Translator()(context, text, id);
  return text;
}

// Scans the table from the top, so the cost grows with its length, which is small enough for
// captions. The id must not be null, because strcmp reads it. For example, "gsconst_copy" passes
// over gsconst_find and gsconst_findnext, matches its own row and calls translate("sogrid",
// "Copy", "gsconst_copy"), which gives "Copy" when no translator is set.
std::string SOGridText(const char* id) {
  for (const auto& t : kGridTexts)
    if (std::strcmp(t.id, id) == 0) return translate(t.context, t.text, t.id);
  // An unknown id comes back as its own text without reaching the translator, so a misspelt id
  // shows up on screen instead of leaving a blank caption.
  return id;
}

}  // namespace zarn
