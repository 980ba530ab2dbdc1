// The main window's package icons: an in-memory cache fed from the two icon
// folders, the sums still missing asked of the local service, and the section
// pictures of packages without an icon.
#include <QBuffer>
#include <QPainter>
#include <algorithm>

#include "core/format_str.h"
#include "core/log_family.h"
#include "core/zarn_settings.h"
#include "core/zarnutils.h"
#include "platform/file_system.h"
#include "connections/uZarnHttpUtils.h"
#include "selfservice/card_rules.h"
#include "selfservice/uVisHtmlViewer.h"
#include "selfservice/uVisZarnSelf.h"

namespace zarn {

namespace {

// Loads a picture file; false when it does not read as one.
bool LoadPicture(const std::string& file, QPixmap& out) {
  // Loads into a local picture, so the caller's one stays as it was when the file cannot be read.
  QPixmap pix;
  if (!pix.load(QString::fromStdString(file))) return false;
  out = pix;
  return true;
}

}  // namespace

std::vector<std::string> TVisZarnSelf::IconFolders() const {
  // The order decides: the user's own cache is searched before the shared one, and the first file
  // found is used.
  return {JoinPath({GetLocalAppDataDir(), "zarnconsole", "cache", "icons"}),
          JoinPath({ZarnSettings().PublicDir, "cache", "icons"})};
}

QPixmap TVisZarnSelf::DefaultIcon() {
  // Made on first use and kept, as many packages may ask for it.
  if (defaultIcon_.isNull()) defaultIcon_ = NoImagePicture();
  return defaultIcon_;
}

// Looks in memory, then in the folders, and finally queues the sum for download. The caller gets
// the default picture at once; ReloadIcons updates the cards when the file has arrived.
QPixmap TVisZarnSelf::PackageIconOf(const std::string& sum) {
  // Anything but hexadecimal digits names no file and is never asked for.
  if (!IsIconSum(sum)) return DefaultIcon();
  const std::string name = sum + ".png";
  auto it = iconList_.find(name);
  if (it != iconList_.end()) return it->second;
  for (const std::string& folder : IconFolders()) {
    std::string file = JoinPath({folder, name});
    if (!platform::IsRegularFile(file)) continue;
    QPixmap pix;
    // A file that exists but does not load is not queued, and since nothing is cached, the next
    // call tries it again.
    if (!LoadPicture(file, pix)) return DefaultIcon();
    iconList_[name] = pix;
    return pix;
  }
  if (std::find(iconsToDownload_.begin(), iconsToDownload_.end(), sum) == iconsToDownload_.end())
    iconsToDownload_.push_back(sum);
  // Restarting the timer at each miss puts the request off until the misses pause, so the icons of
  // one page can go out together.
  TimerLoadIcons.stop();
  TimerLoadIcons.start();
  return DefaultIcon();
}

void TVisZarnSelf::TimerLoadIconsTimer() {
  // Sums whose picture has reached the cache since they were queued need no download.
  iconsToDownload_.erase(std::remove_if(iconsToDownload_.begin(), iconsToDownload_.end(),
                                        [this](const std::string& s) { return iconList_.count(s + ".png") > 0; }),
                         iconsToDownload_.end());
  if (iconsToDownload_.empty()) return;
  Json body = Json::array();
  for (const std::string& s : iconsToDownload_) body.push_back(s);
  // No callback is needed: an event reports the downloaded icons and leads to ReloadIcons. The
  // sums stay queued until their files are found there.
  pool_.Submit("download_icons", body.dump(), dm_.GetToken(), this, nullptr);
}

void TVisZarnSelf::ReloadIcons() {
  // Runs backwards so that erasing an entry does not shift those still to come. For three entries,
  // i takes 2, 1 and 0; the test before the decrement ends the loop without wrapping the unsigned
  // index.
  for (size_t i = iconsToDownload_.size(); i-- > 0;) {
    // A copy, because the entry is erased below while the sum is still needed.
    const std::string sum = iconsToDownload_[i];
    const std::string name = sum + ".png";
    if (iconList_.count(name)) {
      iconsToDownload_.erase(iconsToDownload_.begin() + static_cast<long>(i));
      continue;
    }
    for (const std::string& folder : IconFolders()) {
      std::string file = JoinPath({folder, name});
      if (!platform::IsRegularFile(file)) continue;
      // Erased before loading, so a broken file is logged once and does not stay in the queue.
      iconsToDownload_.erase(iconsToDownload_.begin() + static_cast<long>(i));
      QPixmap pix;
      if (!LoadPicture(file, pix)) {
        SynLog(sllWarning, FormatStr("zarnself: icon % does not load", file));
        break;
      }
      iconList_[name] = pix;
      // Does not stop at the first match, since several packages can share one icon.
      for (auto& card : cards_)
        if (card->Widget()->isVisibleTo(FlowPackages) && card->Package() &&
            EntryText(*card->Package(), "icon_sha256sum") == sum)
          card->ReloadIcon();
      break;
    }
  }
}

QByteArray TVisZarnSelf::DetailsPackageViewerImageRequest(const std::string& source) {
  QByteArray bytes;
  if (source.rfind("package_icon:", 0) == 0) {
    // 13 is the length of "package_icon:", so the sum alone is passed on. An unknown sum still
    // yields the default picture.
    QPixmap pix = PackageIconOf(source.substr(13));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    pix.save(&buffer, "PNG");
    return bytes;
  }
  QUrl url(QString::fromStdString(source));
  QString scheme = url.scheme().toLower();
  // Pictures come from the web or from our own cache, never from a local file.
  if ((scheme != "http" && scheme != "https") || url.host().isEmpty()) return bytes;
  THttpResponse r = HttpGetRequest(source, "", "GET", "", "", nullptr, "", "", 10000);
  // An HTTP error yields empty bytes, so the body of an error page is not taken for a picture: 404
  // is logged as Client, 503 as Server.
  if (r.StatusCode >= 400 && r.StatusCode < 600) {
    SynLog(sllWarning, FormatStr("% % Error: % for url: %", r.StatusCode, r.StatusCode < 500 ? "Client" : "Server",
                                 "", source));
    return bytes;
  }
  return QByteArray::fromStdString(r.Content);
}

void TVisZarnSelf::DetailsPackageViewerHotSpotClick(const std::string& url) {
  // Links come from package data: only web and mail addresses are opened.
  if (IsOpenableLink(url)) ui_.OpenUrl(url);
  else SynLog(sllWarning, FormatStr("zarnself: link not opened: %", url));
}

void TVisZarnSelf::OpenDetails(TFrmPackage& card) {
  TPackageEntry entry = card.Package();
  if (!entry || !entry->is_object()) return;
  EnrichPackageEntry(*entry);
  TVisHtmlViewer viewer(this);
  // Both callbacks are in place before the text is set, so pictures asked for while it loads find
  // their handler.
  viewer.HtmlViewer1->OnImageRequest = [this](const std::string& src) { return DetailsPackageViewerImageRequest(src); };
  viewer.OnHotSpotClick = [this](const std::string& url) { DetailsPackageViewerHotSpotClick(url); };
  viewer.SetHtmlText(RenderPackageDetails(*entry));
  ui_.RunDialog(viewer);
}

QPixmap TVisZarnSelf::SectionIcon(int index) {
  // Our own pictures: a rounded tile in the section's colour with its letter.
  static const struct {
    const char* letter;
    QColor colour;
  } kTiles[] = {{"P", QColor(0x8E, 0x44, 0xAD)}, {"H", QColor(0x27, 0xAE, 0x60)}, {"?", QColor(0x95, 0xA5, 0xA6)},
                {"B", QColor(0x00, 0x9E, 0xBD)}, {"G", QColor(0xE6, 0x7E, 0x22)}, {"S", QColor(0x2F, 0x54, 0x99)},
                {"C", QColor(0x7F, 0x8C, 0x8D)}, {"W", QColor(0xC0, 0x39, 0x2B)}};
  // An index outside 0 to 7 gets the "?" tile: both -1 and 8 become 2.
  const int i = index >= 0 && index < 8 ? index : 2;
  // Each tile is drawn once and then served from sectionIcons_.
  if (!sectionIcons_[i].isNull()) return sectionIcons_[i];
  const auto& tile = kTiles[i];
  QPixmap pix(48, 48);
  pix.fill(Qt::transparent);
  QPainter p(&pix);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(tile.colour);
  p.setPen(Qt::NoPen);
  p.drawRoundedRect(QRectF(2, 2, 44, 44), 10, 10);
  QFont f;
  f.setPixelSize(24);
  f.setBold(true);
  p.setFont(f);
  p.setPen(Qt::white);
  p.drawText(QRect(0, 0, 48, 48), Qt::AlignCenter, tile.letter);
  // Painting has to end before the picture is copied into the cache, because a QPixmap shares its
  // data and must not be copied while a painter is active on it.
  p.end();
  sectionIcons_[i] = pix;
  return pix;
}

}  // namespace zarn
