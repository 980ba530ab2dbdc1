// Fakes of the grid's user interface and clipboard shared by the grid tests.
#pragma once

#include <QApplication>
#include <QDialog>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "gridwidget/grid_ui.h"
#include "gridwidget/so_clipboard.h"

namespace zarn {

// The one application of the test binary, on the offscreen platform.
inline QApplication& SOTestApp() {
  static int argc = 1;
  static char name[] = "gridwidget_tests";
  static char* argv[] = {name, nullptr};
  qputenv("QT_QPA_PLATFORM", "offscreen");
  // Never destroyed: Qt must outlive every static of the test binary.
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

struct RecordingUI : ISOGridUI {
  std::vector<std::string> messages;
  std::vector<std::string> questions;
  TSOAnswer answer = TSOAnswer::Cancel;
  // The save picker: an empty name cancels.
  std::string saveName, saveFilter, lastFilter, lastTitle;
  // Drives a dialog; without it every dialog is cancelled.
  std::function<int(QDialog&)> onDialog;
  int dialogs = 0;

  void ShowMessage(const std::string& t) override { messages.push_back(t); }
  TSOAnswer AskYesNoCancel(const std::string& caption, const std::string& text) override {
    questions.push_back(caption + "|" + text);
    return answer;
  }
  bool InputCombo(const std::string&, const std::string&, const std::vector<std::string>&, std::string&) override {
    return false;
  }
  bool PickSaveFile(const std::string& title, const std::string& filter, std::string& fileName,
                    std::string& selectedFilter) override {
    lastTitle = title;
    lastFilter = filter;
    if (saveName.empty()) return false;
    fileName = saveName;
    selectedFilter = saveFilter;
    return true;
  }
  int RunDialog(QDialog& dialog) override {
    ++dialogs;
    return onDialog ? onDialog(dialog) : int(QDialog::Rejected);
  }
};

struct FakeClipboard : ISOClipboard {
  std::map<std::string, std::string> formats;
  std::optional<std::string> text;
  int writes = 0;
  std::optional<std::string> FormatData(const std::string& mime) override {
    auto it = formats.find(mime);
    return it == formats.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> Text() override { return text; }
  void SetData(const std::string& json, const std::string& t) override {
    formats.clear();
    formats[kSOJsonMimeType] = json;
    text = t;
    ++writes;
  }
  void SetText(const std::string& t) override {
    formats.clear();
    text = t;
    ++writes;
  }
};

}  // namespace zarn
