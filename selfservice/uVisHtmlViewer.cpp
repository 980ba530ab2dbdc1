/*
 * Turns a package entry held as JSON into an HTML details page and shows that page in a dialog.
 * EnrichPackageEntry adds the derived fields that the page template reads, so it has to run on the
 * entry before RenderPackageDetails fills the template. The resulting HTML goes into the dialog's
 * HtmlText, which is laid out when the dialog is shown. The view opens nothing by itself: pictures
 * are asked of OnImageRequest and clicked links are handed to OnHotSpotClick.
 */
#include "selfservice/uVisHtmlViewer.h"

#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <cmath>

#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/format_str.h"
#include "core/uzarnmustache.h"
#include "core/zarnutils.h"
#include "platform/file.h"
#include "selfservice/card_rules.h"
#include "selfservice/package_list.h"
#include "selfservice/self_texts.h"

namespace zarn {

// Reads a size given as a JSON number or as a string of digits. Zero doubles as "no usable size":
// fractions, other types, and text with a sign, space or unit all end there.
int64_t PackageSizeOf(const Json& value) {
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    // A plain cast of a value above INT64_MAX would turn out negative.
    return u > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    // Eighteen digits are at most 999999999999999999, which fits int64_t, so the loop below needs
    // no overflow check.
    if (s.empty() || s.size() > 18) return 0;
    int64_t n = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return 0;
}

// For example, 2560 bytes are 2.5 kB and give "2 kB ( 2560 bytes )", while 1536 bytes are 1.5 kB
// and also give 2 kB.
std::string PackageSizeText(int64_t bytes) {
  // Halves to even, as the platform's rounding does.
  double kb = std::nearbyint(static_cast<double>(bytes) / 1024.0);
  return std::to_string(static_cast<int64_t>(kb)) + " kB ( " + std::to_string(bytes) + " bytes )";
}

// Works in place. "upgradable" is only ever set to true, so a value already in the entry stays
// when the test fails.
void EnrichPackageEntry(Json& entry) {
  if (!entry.is_object()) return;
  if (EntryText(entry, "installed.install_status") == "OK" &&
      CompareVersion(EntryText(entry, "installed.version"), EntryText(entry, "version"), -1, true) < 0)
    entry["upgradable"] = true;
  entry["signature_date_h"] = DisplayDateText(EntryText(entry, "signature_date"));
  for (const char* key : {"installed_size", "size"}) {
    // The contains test comes first because operator[] on a mutable JSON object would insert a
    // null under a missing key.
    int64_t n = entry.contains(key) ? PackageSizeOf(entry[key]) : 0;
    if (n != 0) entry[std::string(key) + "_h"] = PackageSizeText(n);
  }
}

const std::string& BuiltInPackageInfosTemplate() {
  static const std::string page = R"(<!--
  The package details page of zarnself. The context is the package entry.
-->
<html><body>
<table><tr>
<td><img src="package_icon:{{icon_sha256sum}}" alt="Icon" width="48"></td>
<td><span style="font-weight:bold; font-size:26px; color:#009EBD">{{name}}{{#maturity}}{{^PROD}} ({{maturity}}){{/PROD}}{{/maturity}}</span></td>
</tr></table>
<p>
<b>Editor : </b>{{editor}}<br>
<b>Last version : </b>{{version}}<br>
{{#upgradable}}<b>Maturity : </b>{{maturity}}<br>
<b>Upgrade from version : </b>{{install_version}}<br>
{{/upgradable}}<b>Official website : </b><a href="{{homepage}}">{{homepage}}</a><br>
<b>Licence : </b>{{licence}}<br>
<b>Impacted process : </b>{{impacted_process}}<br>
<b>Maintainer : </b>{{maintainer}}<br>
<b>Package size : </b>{{size_h}}<br>
<b>Size installed : </b>{{installed_size_h}}<br>
<b>Repository : </b>{{repo}}<br>
<b>Signer : </b>{{signer}}<br>
<b>Package name : </b>{{package}}<br>
<b>Dependency : </b>{{depends}}<br>
<b>Conflicts : </b>{{conflicts}}<br>
<b>Section : </b>{{section}}<br>
<b>Signature Date : </b>{{signature_date_h}}<br>
<b>Categories : </b>{{categories}}<br>
<b>UUID : </b>{{package_uuid}}<br>
{{#changelog}}<b>Changelog : </b><a href="{{changelog}}">{{changelog}}</a><br>
{{/changelog}}</p>
{{#description}}<h3 align="center"> Description </h3>
<p>{{description}}</p>
{{/description}}</body></html>
)";
  return page;
}

// A template file that is not found, cannot be read or is empty falls back to the built-in page.
// The search runs at each call, so an edited file shows at the next rendering.
std::string GetPackageInfosTemplate() {
  std::string file = FindFirstTemplateFile(TStringArray{"self_package_infos.html"}, "zarnself", "", true, nullptr);
  std::string text;
  if (!file.empty() && platform::ReadFileContent(file, text) && !text.empty()) return text;
  return BuiltInPackageInfosTemplate();
}

std::string RenderPackageDetails(const Json& entry) {
  // Works on a copy, so the PROD flag does not end up in the caller's entry.
  Json context = entry;
  // "maturity" PROD shows no suffix: the template tests this flag.
  if (context.is_object() && EntryText(context, "maturity") == "PROD") context["PROD"] = true;
  return RenderMustacheJson(GetPackageInfosTemplate(), context.dump(), true, "");
}

bool IsOpenableLink(const std::string& url) {
  QUrl u(QString::fromStdString(url));
  if (!u.isValid()) return false;
  QString scheme = u.scheme().toLower();
  if (scheme == "mailto") return true;
  return (scheme == "http" || scheme == "https") && !u.host().isEmpty();
}

THtmlView::THtmlView(QWidget* parent) : QTextBrowser(parent) {
  // Keeps QTextBrowser from navigating away from the page on a click; anchorClicked is still
  // emitted.
  setOpenLinks(false);
  setOpenExternalLinks(false);
  setFrameShape(QFrame::NoFrame);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::white);
  setPalette(pal);
}

QVariant THtmlView::loadResource(int type, const QUrl& name) {
  // Only pictures, and only through the handler: no local file is read.
  if (type != QTextDocument::ImageResource || !OnImageRequest) return {};
  // "package_icon:<sum>" is no valid URL ("_" has no place in a scheme): Qt
  // keeps its text only as the path, and the page showed a broken picture.
  QString source = name.toString();
  if (!name.isValid() && name.path().startsWith("package_icon:")) source = name.path();
  // Exceptions stop here, since this is called from Qt's own layout code. A failed picture is
  // logged and the rest of the page still shows.
  try {
    QByteArray bytes = OnImageRequest(source.toStdString());
    if (bytes.isEmpty()) return {};
    QImage img;
    if (!img.loadFromData(bytes)) return {};
    return img;
  } catch (const std::exception& e) {
    SynLog(sllWarning, FormatStr("zarnself: details picture %: %", source.toStdString(), e.what()));
    return {};
  }
}

TVisHtmlViewer::TVisHtmlViewer(QWidget* owner) : QDialog(owner) {
  setObjectName("VisHtmlViewer");
  auto* box = new QVBoxLayout(this);
  HtmlViewer1 = new THtmlView(this);
  HtmlViewer1->setObjectName("HtmlViewer1");
  HtmlViewer1->document()->setDefaultFont(font());
  box->addWidget(HtmlViewer1, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  BitBtnCancel = new QPushButton(QString::fromStdString(SelfText(st::Close)), this);
  BitBtnCancel->setObjectName("BitBtnCancel");
  buttons->addWidget(BitBtnCancel);
  box->addLayout(buttons);
  connect(BitBtnCancel, &QPushButton::clicked, this, &QDialog::reject);
  // The handler is looked up at click time, so it may be assigned after construction.
  connect(HtmlViewer1, &QTextBrowser::anchorClicked, this, [this](const QUrl& url) {
    if (OnHotSpotClick) OnHotSpotClick(url.toString().toStdString());
  });
  HtmlText = "<html><body></body></html>";
  resize(600, 500);
}

// HtmlText and OnImageRequest must be set before the dialog is shown, because the page and its
// pictures are loaded here. The size follows the document but never shrinks below the current one,
// except to stay within the owner.
void TVisHtmlViewer::showEvent(QShowEvent* event) {
  HtmlViewer1->setHtml(QString::fromStdString(HtmlText));
  QSizeF doc = HtmlViewer1->document()->size();
  int w = std::max(width(), static_cast<int>(doc.width()) + 50);
  int h = std::max(height(), static_cast<int>(doc.height()) + 50);
  if (QWidget* owner = parentWidget()) {
    // With an 800 wide owner and a 900 wide document, w goes from 950 down to 780, leaving 10
    // pixels on each side.
    w = std::min(w, owner->width() - 20);
    h = std::min(h, owner->height() - 20);
    resize(w, h);
    // The dialog is a window of its own and is placed in screen coordinates, hence the mapping
    // from the owner's.
    move(owner->mapToGlobal(QPoint((owner->width() - w) / 2, (owner->height() - h) / 2)));
  } else {
    resize(w, h);
  }
  QDialog::showEvent(event);
}

}  // namespace zarn
