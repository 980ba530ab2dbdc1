// The repository of a management server. Repositories belong to the packages layer,
// which sits above this one, so a connection knows them only through these hooks:
// the packages layer fills them with InstallServerRepoHooks()
// (packages/server_package_control.h), called once by each program and test binary
// that needs a server's repository, before the first connection asks for it.
// Without them GetRepo answers null: such a program never made a repository, so
// there is no index to drop and none to look packages up in.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace zarn {

class IZarnRepo;
class IZarnServer;

struct TServerRepoHooks {
  // A new repository of the server: its session, settings and default URL.
  std::function<std::shared_ptr<IZarnRepo>(IZarnServer& server)> create;
  // On every GetRepo: the connection's current client certificate and key.
  std::function<void(IZarnRepo& repo, IZarnServer& server)> refresh;
  // Drops the cached index (the server's content changed).
  std::function<void(IZarnRepo& repo)> clearCache;
  // The "filename" of the index entry with that package UUID; empty when none.
  std::function<std::string(IZarnRepo& repo, const std::string& uuid)> packageFileName;
};

void SetServerRepoHooks(TServerRepoHooks hooks);
TServerRepoHooks GetServerRepoHooks();

}  // namespace zarn
