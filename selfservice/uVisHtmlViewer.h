// The package details page: the entry enriched with its shown fields, rendered
// from the details template, in a view that loads no local file and follows no
// link itself (links go to the handler, pictures to the image request).
#pragma once

#include <QDialog>
#include <QTextBrowser>
#include <cstdint>
#include <functional>
#include <string>

#include "core/zarn_json.h"

class QPushButton;

namespace zarn {

// ---- Rules
// size and installed_size: an integer or a digit text; anything else 0.
int64_t PackageSizeOf(const Json& value);
// "2 kB ( 1536 bytes )": kB rounded half to even.
std::string PackageSizeText(int64_t bytes);
// Adds upgradable, signature_date_h, size_h and installed_size_h to an object entry.
void EnrichPackageEntry(Json& entry);
// The built-in page, and the one the templates hold ("self_package_infos.html").
const std::string& BuiltInPackageInfosTemplate();
std::string GetPackageInfosTemplate();
// The page of an entry (values escaped for HTML).
std::string RenderPackageDetails(const Json& entry);
// Links opened from the page: http, https and mailto only.
bool IsOpenableLink(const std::string& url);

class THtmlView : public QTextBrowser {
 public:
  explicit THtmlView(QWidget* parent = nullptr);
  // A picture for "package_icon:<sum>" or an http(s) address; empty: none.
  std::function<QByteArray(const std::string& source)> OnImageRequest;

 protected:
  QVariant loadResource(int type, const QUrl& name) override;
};

class TVisHtmlViewer : public QDialog {
 public:
  explicit TVisHtmlViewer(QWidget* owner);
  void SetHtmlText(const std::string& text) { HtmlText = text; }
  std::string HtmlText;
  THtmlView* HtmlViewer1;
  QPushButton* BitBtnCancel;
  // A link was clicked (never followed by the view).
  std::function<void(const std::string& url)> OnHotSpotClick;

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace zarn
