/*
 * Holds one process-wide set of repository hooks and uses it to manage each connection's
 * repository. The hooks are copied out under their own mutex, so they run without it. GetRepo
 * creates the repository once under the settings lock and refreshes it on each call.
 */
#include "connections/server_repo_hooks.h"

#include <mutex>

#include "connections/uzarnserverconnection.h"

namespace zarn {

namespace {
std::mutex& HooksLock() {
  static std::mutex m;
  return m;
}
TServerRepoHooks& Hooks() {
  static TServerRepoHooks h;
  return h;
}
}  // namespace

void SetServerRepoHooks(TServerRepoHooks hooks) {
  std::lock_guard g(HooksLock());
  Hooks() = std::move(hooks);
}

TServerRepoHooks GetServerRepoHooks() {
  std::lock_guard g(HooksLock());
  return Hooks();
}

std::shared_ptr<IZarnRepo> TZarnServer::GetRepo() {
  TServerRepoHooks hooks = GetServerRepoHooks();
  if (!hooks.create) return nullptr;
  std::shared_ptr<IZarnRepo> repo;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    if (!repo_) repo_ = hooks.create(*this);
    repo = repo_;
  }
  // Outside the settings lock: the repository may be busy with a download.
  if (repo && hooks.refresh) hooks.refresh(*repo, *this);
  return repo;
}

void TZarnServer::DropRepo() {
  // Declared before the lock, so it is destroyed after the lock is released: a repository whose
  // last owner this is gets torn down outside it.
  std::shared_ptr<IZarnRepo> old;
  std::lock_guard<std::recursive_mutex> g(settingsLock_);
  old.swap(repo_);
}

void TZarnServer::ClearRepoCache() {
  std::shared_ptr<IZarnRepo> repo;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    repo = repo_;
  }
  TServerRepoHooks hooks = GetServerRepoHooks();
  if (repo && hooks.clearCache) hooks.clearCache(*repo);
}

}  // namespace zarn
