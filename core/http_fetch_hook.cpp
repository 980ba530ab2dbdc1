/*
 * Keeps one process-wide transport behind a mutex; HttpFetch copies it under the lock and calls
 * the copy after unlocking, so a slow request never holds up SetHttpFetchHook.
 */
#include "core/http_fetch_hook.h"

#include <mutex>

namespace zarn {

namespace {

std::mutex gHookLock;
THttpFetchHook gHook;

}  // namespace

void SetHttpFetchHook(THttpFetchHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}

THttpFetchResponse HttpFetch(const THttpFetchRequest& request) {
  THttpFetchHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookLock);
    hook = gHook;
  }
  if (!hook) throw EZarnException("No HTTP transport is installed for " + request.url);
  return hook(request);
}

}  // namespace zarn
