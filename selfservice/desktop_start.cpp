/*
 * Connects worker threads to Qt's event loop and sets the process-wide hooks of a desktop program.
 */
#include "selfservice/desktop_start.h"

#include <QMetaObject>
#include <QThread>

#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "core/jynlogging.h"
#include "packages/server_package_control.h"

namespace zarn {

bool TQtMainThreadDispatcher::InOwnerThread() const { return QThread::currentThread() == thread(); }

void TQtMainThreadDispatcher::Post(std::shared_ptr<TSyncCall> call) {
  // The lambda shares ownership of the call, which keeps it alive until the loop runs it. Qt drops
  // the queued call if this object is destroyed first.
  QMetaObject::invokeMethod(this, [call] { call->Run(); }, Qt::QueuedConnection);
}

void InstallDesktopProgram(TQtMainThreadDispatcher& dispatcher) {
  SetIsConsoleProgram(false);
  InstallHttpFetchHook();
  InstallServerRepoHooks();
  SetDefaultProgressNotification(std::make_shared<TQuietProgressNotification>());
  SetMainThreadDispatcher(&dispatcher);
}

}  // namespace zarn
