// Progress reporting of long operations, without knowing who listens. The console
// and quiet implementations live with the connections layer; core code only reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/zarn_errors.h"

namespace zarn {

// Raised when the listener of a progress notification asked to stop.
ZARN_DECLARE_EXCEPTION(EZarnUserCanceled, EZarnException);

class IProgressNotification {
 public:
  virtual ~IProgressNotification() = default;
  // A child notification for a sub-step.
  virtual std::shared_ptr<IProgressNotification> NewStep(const std::string& title,
                                                         const std::string& message,
                                                         int64_t maximum) = 0;
  // Set by the listener's owner, possibly from another thread.
  virtual bool GetCanceled() const = 0;
  virtual void SetCanceled(bool value) = 0;
  // position / maximum of -1: unknown or unchanged.
  virtual void UpdateProgress(int64_t position, int64_t maximum) = 0;
  virtual void Progress(const std::string& message, int64_t position, int64_t maximum) = 0;
  virtual void Finish() = 0;
};

}  // namespace zarn
