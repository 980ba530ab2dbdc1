// Console and quiet progress notifications, and the process-wide default one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/progress_notification.h"

namespace zarn {

class TDefaultProgressNotification : public IProgressNotification,
                                     public std::enable_shared_from_this<TDefaultProgressNotification> {
 public:
  // maximum -1 for none. `out` is where the console line goes (stdout by default).
  TDefaultProgressNotification(const std::string& name = "", const std::string& message = "",
                               int64_t maximum = -1, FILE* out = nullptr);
  ~TDefaultProgressNotification() override;

  std::shared_ptr<IProgressNotification> NewStep(const std::string& title, const std::string& message,
                                                 int64_t maximum) override;
  bool GetCanceled() const override { return canceled_.load(); }
  void SetCanceled(bool value) override { canceled_.store(value); }
  void UpdateProgress(int64_t position, int64_t maximum) override;
  void Progress(const std::string& message, int64_t position, int64_t maximum) override;
  void Finish() override;

  const std::string& Indent() const { return indent_; }
  const std::string& Message() const { return message_; }
  int64_t Position() const { return position_; }
  int64_t Maximum() const { return maximum_; }
  size_t BlankWidth() const { return blank_.size(); }

 protected:
  virtual std::shared_ptr<TDefaultProgressNotification> MakeChild(const std::string& title,
                                                                   const std::string& message, int64_t maximum);
  void Keep(const std::string& message, int64_t position, int64_t maximum);
  static void SetIndent(TDefaultProgressNotification& n, std::string indent) { n.indent_ = std::move(indent); }
  std::string name_;
  std::string message_;
  int64_t position_ = -1;
  int64_t maximum_ = -1;
  std::string indent_;
  std::string blank_;
  std::atomic<bool> canceled_{false};
  // The process-wide default is shared by downloads running on several threads.
  mutable std::recursive_mutex lock_;
  int64_t lastRewriteMs_ = 0;
  bool rewritten_ = false;
  bool lineOpen_ = false;  // a progress line is shown without its line end
  FILE* out_;
};

// Logs only; nothing reaches the console.
class TQuietProgressNotification : public TDefaultProgressNotification {
 public:
  using TDefaultProgressNotification::TDefaultProgressNotification;
  std::shared_ptr<IProgressNotification> NewStep(const std::string& title, const std::string& message,
                                                 int64_t maximum) override;
  void Progress(const std::string& message, int64_t position, int64_t maximum) override;
  void Finish() override;

 protected:
  std::shared_ptr<TDefaultProgressNotification> MakeChild(const std::string& title, const std::string& message,
                                                          int64_t maximum) override;
};

// Forwards the progress events of one transfer to a notification: the message, a
// space and the transfer's progress text; the percentage as position of 100.
// Finishes the notification when destroyed.
class THttpProgressNotificationProxy {
 public:
  // Downloads: every event is forwarded (the notification throttles its console).
  THttpProgressNotificationProxy(std::string message, std::shared_ptr<IProgressNotification> notification);
  // Uploads: events are forwarded at most every 100 ms, the last one always.
  static std::unique_ptr<THttpProgressNotificationProxy> CreateForUpload(
      std::string message, std::shared_ptr<IProgressNotification> notification);
  ~THttpProgressNotificationProxy();
  THttpProgressNotificationProxy(const THttpProgressNotificationProxy&) = delete;
  THttpProgressNotificationProxy& operator=(const THttpProgressNotificationProxy&) = delete;

  // One event: bytes done and total (-1 unknown). False once the user cancelled
  // (the notification is then finished); the caller stops the transfer and raises
  // EZarnUserCanceled after it returns, never from inside the transfer.
  bool OnProgress(int64_t done, int64_t total);
  // The callback form of OnProgress, for THttpExchange's onProgress / onUploadProgress.
  std::function<bool(int64_t, int64_t)> Callback();
  bool Canceled() const { return canceled_; }
  // "1.5 MB / 10 MB, 2 MB/s" without '"' and '%'.
  std::string ProgressText(int64_t done, int64_t total) const;

 private:
  std::string message_;
  std::shared_ptr<IProgressNotification> notification_;
  int64_t intervalMs_ = 0;
  int64_t startMs_;
  int64_t lastMs_ = -1;
  bool canceled_ = false;
};

// Width of the console in characters: the terminal's when stdout is one and its
// width minus one is above 8, else 80.
int GetConsoleWidth();

// The process-wide notification of callers that have none (quiet runs replace it).
std::shared_ptr<IProgressNotification> DefaultProgressNotification();
void SetDefaultProgressNotification(std::shared_ptr<IProgressNotification> notification);

}  // namespace zarn
