/*
 * Checks the setup of a desktop program: the services InstallDesktopProgram puts in place, and the
 * dispatcher that carries a worker's call over to the main thread. The worker blocks in
 * Synchronize while the main thread pumps Qt events until an atomic flag is set, so that the
 * queued work can run there. The installed services are global, so the test resets them at its
 * end.
 */
#include "selfservice/desktop_start.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "connections/server_repo_hooks.h"
#include "connections/uZarnNotifications.h"
#include "core/jynlogging.h"

namespace zarn {
namespace {

QCoreApplication& App() {
  // QCoreApplication goes on using argc and argv after its constructor, so both are static and
  // stay valid as long as the object.
  static int argc = 1;
  static char name[] = "selfservice_tests";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);  // outlives every static
  return *app;
}

// Runs the event loop until done: the queued calls run here, in the main thread.
void RunUntil(const std::atomic<bool>& done) {
  while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

TEST(DesktopStart, InstallsTheDesktopServicesAndTheQtDispatcher) {
  App();
  TQtMainThreadDispatcher dispatcher;
  InstallDesktopProgram(dispatcher);
  EXPECT_FALSE(IsConsoleProgram());
  EXPECT_TRUE(GetServerRepoHooks().create);
  EXPECT_NE(std::dynamic_pointer_cast<TQuietProgressNotification>(DefaultProgressNotification()), nullptr);
  EXPECT_EQ(&MainThreadDispatcher(), &dispatcher);

  const std::thread::id main = std::this_thread::get_id();
  std::thread::id ranIn;
  std::atomic<bool> done{false};
  bool ran = false, raised = false;
  std::thread worker([&] {
    TSyncCancel cancel;
    ran = MainThreadDispatcher().Synchronize(cancel, [&] { ranIn = std::this_thread::get_id(); });
    try {
      MainThreadDispatcher().Synchronize(cancel, [] { throw std::runtime_error("in the main thread"); });
    } catch (const std::runtime_error&) {
      raised = true;
    }
    done = true;
  });
  // Joining first would deadlock: the worker waits for a call that only this thread's event loop
  // can run.
  RunUntil(done);
  worker.join();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ranIn, main);
  EXPECT_TRUE(raised);
  // In the main thread the work runs at once.
  bool direct = false;
  EXPECT_TRUE(MainThreadDispatcher().Synchronize(TSyncCancel(), [&] { direct = true; }));
  EXPECT_TRUE(direct);

  // A worker cancelled while its call waits returns without running it.
  TSyncCancel cancel;
  std::atomic<bool> posted{false};
  done = false;
  bool ranLate = false, answered = true;
  std::thread late([&] {
    posted = true;
    answered = MainThreadDispatcher().Synchronize(cancel, [&] { ranLate = true; });
    done = true;
  });
  while (!posted) std::this_thread::yield();
  // No events have been processed since the worker started, so its queued work cannot have run
  // yet. The cancel may come just before or during Synchronize, and both must give false.
  cancel.Cancel();
  RunUntil(done);
  late.join();
  EXPECT_FALSE(answered);
  EXPECT_FALSE(ranLate);

  // The dispatcher is a local, so the global pointer to it must go before the scope ends.
  SetMainThreadDispatcher(nullptr);
  SetDefaultProgressNotification(nullptr);
  SetIsConsoleProgram(true);
}

}  // namespace
}  // namespace zarn
