// The zarnmemcache module: a client type of the local key/value cache for scripts.
#pragma once

namespace zarn {

// Fills the zarnmemcache slot (once): the module docstring and the client type.
void InstallZarnMemcacheModule();

}  // namespace zarn
