// The start of the self-service program: what its main sets up before the first
// window, and the dispatcher that hands the poll threads' calls to Qt's event loop.
#pragma once

#include <QObject>
#include <memory>

#include "connections/main_thread_dispatcher.h"

namespace zarn {

// Runs a worker's call in the thread of this object (the main thread when made
// there) as a queued call of its event loop. It must outlive the workers that
// use it; a worker that is shut down first cancels its calls (TSyncCancel).
class TQtMainThreadDispatcher final : public QObject, public IMainThreadDispatcher {
 public:
  explicit TQtMainThreadDispatcher(QObject* parent = nullptr) : QObject(parent) {}

 protected:
  bool InOwnerThread() const override;
  void Post(std::shared_ptr<TSyncCall> call) override;
};

// A desktop program: no console output, HTTP for the template helpers, the
// repositories of server connections, quiet progress notifications, and the
// dispatcher as the process's main-thread dispatcher (until it is replaced).
void InstallDesktopProgram(TQtMainThreadDispatcher& dispatcher);

}  // namespace zarn
