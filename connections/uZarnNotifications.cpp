/*
 * Shows the progress of long operations as one console line rewritten in place, or only in the log
 * for the quiet kind, and turns the byte counts of a transfer into such progress. A transfer event
 * reaches the proxy, which formats it, passes the text to Progress and the percentage to
 * UpdateProgress, and hands a cancellation back as the result false. Child steps share their
 * parent's output stream and indent two spaces deeper. Each notification guards its drawing state
 * with a recursive lock, while the process-wide default has a mutex of its own.
 */
#include "connections/uZarnNotifications.h"

#include <mutex>

#include "core/format_str.h"
#include "core/log_family.h"
#include "core/mustache_helpers.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace zarn {

int GetConsoleWidth() {
  int columns = platform::TerminalColumns(platform::StdStream::kOutput);
  // Widths of 9 and less give 80, so the result is at least 10 and the constructor can subtract 2
  // without going below zero.
  if (columns - 1 > 8) return columns;
  return 80;
}

TDefaultProgressNotification::TDefaultProgressNotification(const std::string& name, const std::string& message,
                                                           int64_t maximum, FILE* out)
    : name_(name), message_(message), out_(out ? out : stdout) {
  // A negative maximum leaves the field at -1, meaning none.
  if (maximum >= 0) maximum_ = maximum;
  if (!name_.empty()) SynLog(sllDebug, name_ + ": " + message_);
  // Two columns short of the width (78 spaces for 80 columns), so that blanking the line does not
  // wrap: a carriage return goes back only to the start of the current row.
  blank_.assign(static_cast<size_t>(GetConsoleWidth() - 2), ' ');
}

TDefaultProgressNotification::~TDefaultProgressNotification() {
  if (!name_.empty()) SynLog(sllDebug, name_ + ": destroy");
}

std::shared_ptr<TDefaultProgressNotification> TDefaultProgressNotification::MakeChild(const std::string& title,
                                                                                      const std::string& message,
                                                                                      int64_t maximum) {
  return std::make_shared<TDefaultProgressNotification>(title, message, maximum, out_);
}

std::shared_ptr<IProgressNotification> TDefaultProgressNotification::NewStep(const std::string& title,
                                                                             const std::string& message,
                                                                             int64_t maximum) {
  std::lock_guard g(lock_);
  std::fprintf(out_, "%s%s\n", indent_.c_str(), title.c_str());
  std::fflush(out_);
  // MakeChild is virtual, so a derived class decides the type of its steps.
  auto child = MakeChild(title, message, maximum);
  SetIndent(*child, indent_ + "  ");
  child->message_.clear();  // so that showing the message counts as a change
  // An empty message equals the cleared one, is no change and draws nothing.
  child->Progress(message, -1, -1);
  return child;
}

void TDefaultProgressNotification::UpdateProgress(int64_t position, int64_t maximum) {
  // Progress takes this lock again, which is why it is recursive.
  std::lock_guard g(lock_);
  Progress(message_, position, maximum);
}

void TDefaultProgressNotification::Keep(const std::string& message, int64_t position, int64_t maximum) {
  // The message is always replaced; a negative position or maximum keeps the former value. Callers
  // hold the lock.
  message_ = message;
  if (position >= 0) position_ = position;
  if (maximum >= 0) maximum_ = maximum;
}

void TDefaultProgressNotification::Progress(const std::string& message, int64_t position, int64_t maximum) {
  std::lock_guard g(lock_);
  bool changed = message != message_ || (position >= 0 && position != position_) ||
                 (maximum >= 0 && maximum != maximum_);
  int64_t now = platform::CurrentClock().MonotonicMs();
  // The first change shows at once; later ones at most every 200 ms.
  if (changed && (!rewritten_ || now - lastRewriteMs_ > 200)) {
    std::string line = "\r" + blank_ + "\r\r";
    if (position < 0) {
      line += indent_ + message + "...";
    } else {
      // The larger of the given and the kept maximum is shown: with 100 kept, position 40 and
      // maximum -1 print "(40 of 100)".
      int64_t shownMax = std::max(maximum, maximum_);
      line += indent_ + message + " (" + std::to_string(position) + " of " + std::to_string(shownMax) + ")";
    }
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
    lastRewriteMs_ = now;
    rewritten_ = true;
    lineOpen_ = true;
  }
  // Kept even when the throttle skipped the drawing, so that Finish prints the latest message.
  Keep(message, position, maximum);
}

void TDefaultProgressNotification::Finish() {
  std::lock_guard g(lock_);
  if (!message_.empty()) {
    std::string line = "\r" + blank_ + "\r" + indent_ + message_ + " Done\n";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  } else if (lineOpen_) {
    // A bare position was shown: the next printed line must not continue it.
    std::string line = "\r" + blank_ + "\r";
    std::fputs(line.c_str(), out_);
    std::fflush(out_);
  }
  lineOpen_ = false;
  SynLog(sllDebug, name_ + ": Finish");
  // With the message cleared and no line open, a second Finish prints nothing and only logs.
  message_.clear();
}

std::shared_ptr<TDefaultProgressNotification> TQuietProgressNotification::MakeChild(const std::string& title,
                                                                                    const std::string& message,
                                                                                    int64_t maximum) {
  return std::make_shared<TQuietProgressNotification>(title, message, maximum, out_);
}

std::shared_ptr<IProgressNotification> TQuietProgressNotification::NewStep(const std::string& title,
                                                                           const std::string& message,
                                                                           int64_t maximum) {
  std::lock_guard g(lock_);
  // Only the title is logged here; the message is kept in the child and not passed to its
  // Progress.
  SynLog(sllDebug, title);
  auto child = MakeChild(title, message, maximum);
  SetIndent(*child, indent_ + "  ");
  return child;
}

void TQuietProgressNotification::Progress(const std::string& message, int64_t position, int64_t maximum) {
  std::lock_guard g(lock_);
  // There is no throttle, so each call makes a log line. The inherited UpdateProgress comes here
  // too and logs the kept message again.
  Keep(message, position, maximum);
  SynLog(sllDebug, message);
}

void TQuietProgressNotification::Finish() {
  std::lock_guard g(lock_);
  SynLog(sllDebug, name_ + ": Finish");
  message_.clear();
}

THttpProgressNotificationProxy::THttpProgressNotificationProxy(std::string message,
                                                               std::shared_ptr<IProgressNotification> notification)
    : message_(std::move(message)),
      notification_(std::move(notification)),
      startMs_(platform::CurrentClock().MonotonicMs()) {}

std::unique_ptr<THttpProgressNotificationProxy> THttpProgressNotificationProxy::CreateForUpload(
    std::string message, std::shared_ptr<IProgressNotification> notification) {
  auto proxy = std::make_unique<THttpProgressNotificationProxy>(std::move(message), std::move(notification));
  proxy->intervalMs_ = 100;
  return proxy;
}

THttpProgressNotificationProxy::~THttpProgressNotificationProxy() {
  // A cancelled transfer was already finished in OnProgress and must not be finished twice.
  if (notification_ && !canceled_) notification_->Finish();
}

std::string THttpProgressNotificationProxy::ProgressText(int64_t done, int64_t total) const {
  int64_t elapsed = platform::CurrentClock().MonotonicMs() - startMs_;
  // Average speed since the proxy was created, not the current one: 3,000,000 bytes after 1,500 ms
  // give 2,000,000 per second. No elapsed time gives 0 instead of a division by zero.
  int64_t speed = elapsed > 0 ? done * 1000 / elapsed : 0;
  std::string text = HumanSizeText(done, false);
  if (total > 0) text += " / " + HumanSizeText(total, false);
  text += ", " + HumanSizeText(speed, false) + "/s";
  std::erase_if(text, [](char c) { return c == '"' || c == '%'; });
  return text;
}

bool THttpProgressNotificationProxy::OnProgress(int64_t done, int64_t total) {
  // Without a notification the transfer goes on; once cancelled, every later event answers false
  // again without touching the notification.
  if (!notification_ || canceled_) return !canceled_;
  int64_t now = platform::CurrentClock().MonotonicMs();
  bool last = total > 0 && done >= total;
  // An interval of 0 forwards everything. The first event passes because lastMs_ is still -1, and
  // the last one passes so that the end is shown.
  if (intervalMs_ > 0 && lastMs_ >= 0 && now - lastMs_ < intervalMs_ && !last) return true;
  lastMs_ = now;
  notification_->Progress(message_ + " " + ProgressText(done, total), -1, -1);
  int64_t percent = total > 0 ? done * 100 / total : 0;
  // An unknown total or less than one percent sends no position; 150 of 200 bytes send 75 of 100.
  if (percent > 0) notification_->UpdateProgress(percent, 100);
  if (notification_->GetCanceled()) {
    canceled_ = true;
    notification_->Finish();
    return false;
  }
  return true;
}

std::function<bool(int64_t, int64_t)> THttpProgressNotificationProxy::Callback() {
  // The callback holds a plain pointer to this proxy, so the proxy must outlive the transfer that
  // uses it.
  return [this](int64_t done, int64_t total) { return OnProgress(done, total); };
}

namespace {
std::mutex defaultLock;
std::shared_ptr<IProgressNotification>& DefaultSlot() {
  // Created on first use. Callers hold defaultLock, since the returned reference gives direct
  // access to the slot.
  static std::shared_ptr<IProgressNotification> slot = std::make_shared<TDefaultProgressNotification>();
  return slot;
}
}  // namespace

std::shared_ptr<IProgressNotification> DefaultProgressNotification() {
  std::lock_guard g(defaultLock);
  return DefaultSlot();
}

void SetDefaultProgressNotification(std::shared_ptr<IProgressNotification> notification) {
  std::lock_guard g(defaultLock);
  // A null argument puts a new console notification in the slot, so readers do not get null after
  // a reset.
  DefaultSlot() = notification ? std::move(notification) : std::make_shared<TDefaultProgressNotification>();
}

}  // namespace zarn
