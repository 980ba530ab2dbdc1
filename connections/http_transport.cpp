/*
 * Hands out the process's transport: the one set by SetHttpTransport if present, else the "http"
 * plugin, whose load failure becomes an Exception. A set transport is not owned and must outlive
 * its use.
 */
#include "connections/http_transport.h"

#include <atomic>
#include <stdexcept>

#include "core/zarn_errors.h"
#include "platform/plugin_loader.h"

namespace zarn {

namespace {
std::atomic<IHttpTransport*> overrideTransport{nullptr};
}

IHttpTransport& HttpTransport() {
  if (IHttpTransport* t = overrideTransport.load()) return *t;
  try {
    return platform::LoadPlugin<IHttpTransport>("http");
  } catch (const std::runtime_error& e) {
    throw Exception(e.what());
  }
}

void SetHttpTransport(IHttpTransport* transport) { overrideTransport.store(transport); }

}  // namespace zarn
