// What the grid asks of the user, behind one interface so that tests replace
// it, and the translation hook of the grid's texts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QDialog;

namespace zarn {

enum class TSOAnswer { Yes, No, Cancel };

class ISOGridUI {
 public:
  virtual ~ISOGridUI() = default;
  // Texts carrying data are shown as plain text.
  virtual void ShowMessage(const std::string& text) = 0;
  virtual TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) = 0;
  // An editable combo filled with items; false when cancelled.
  virtual bool InputCombo(const std::string& caption, const std::string& prompt,
                          const std::vector<std::string>& items, std::string& value) = 0;
  // A save-file picker with an overwrite prompt. filter is "Label|pattern|Label|pattern";
  // selectedFilter receives the chosen label. False when cancelled.
  virtual bool PickSaveFile(const std::string& title, const std::string& filter, std::string& fileName,
                            std::string& selectedFilter) = 0;
  // Shows one of the grid's dialogs (find, copy special, column editor, chart)
  // modally; the result is the dialog's (QDialog::Accepted or Rejected).
  virtual int RunDialog(QDialog& dialog) = 0;
};

// The translator: (context, default text, id) -> text; the default when unset.
using TSOTranslator = std::function<std::string(const std::string& context, const std::string& text,
                                                const std::string& id)>;
void SetSOTranslator(TSOTranslator translator);
std::string translate(const std::string& context, const std::string& text, const std::string& id);

// Texts of the grid and its dialogs, by id (translated in their unit's context).
std::string SOGridText(const char* id);

}  // namespace zarn
