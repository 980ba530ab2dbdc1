// zarn-peercache-node: one host of the network-namespace test. Starts a peer cache
// from its arguments, downloads one URL through it (printing the source and the
// steps), and with --serve keeps serving until standard input closes.
//   --dir D --uuid U --secret S --url URL --hash H [--ban] [--twice] [--serve]
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "connections/peercache/peercache_engine.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
  std::string dir, uuid, secret, url, hash;
  bool serve = false, ban = false, twice = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Steps past the value it returns, so the loop doesn't read that value as an option. An option
    // that ends the command line gets an empty string.
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
    if (a == "--dir") dir = next();
    else if (a == "--uuid") uuid = next();
    else if (a == "--secret") secret = next();
    else if (a == "--url") url = next();
    else if (a == "--hash") hash = next();
    else if (a == "--serve") serve = true;
    else if (a == "--ban") ban = true;
    else if (a == "--twice") twice = true;
  }
  fs::create_directories(dir);
  zarn::SetDefaultProgressNotification(std::make_shared<zarn::TQuietProgressNotification>());
  zarn::TPeerCacheInit init;
  init.uuid = uuid;
  init.secret = secret;
  init.settings.CachePermPath = dir + "/permanent";
  init.settings.CacheTempPath = dir + "/temp";
  // Replaces the whole option set instead of adding to it, so an option absent from this list is
  // not set, whatever the default was.
  if (ban) init.settings.Options = {"pcoTryLastPeer", "pcoTryAllPeers", "pcoSelfSignedHttps", "pcoHttpDirect"};
  zarn::TZarnMGetProcess process(init);
  if (!process.StartPeerCache()) {
    std::cout << "start failed" << std::endl;
    return 2;
  }
  std::string source;
  // Keeps only the first argument, and a later call overwrites an earlier one, so the line printed
  // after a download shows the last value reported.
  zarn::ZarnWgetAuditCallback = [&](const std::string& type, const std::string&, const std::string&, int64_t, int64_t,
                                    int64_t) { source = type; };
  // Without a URL the loop is skipped, which allows a node that only serves.
  for (int round = 0; round < (twice ? 2 : 1) && !url.empty(); ++round) {
    if (round) {
      // Both the finished file and the temporary folder go before the second round, so neither can
      // satisfy it. The permanent folder stays.
      fs::remove(dir + "/pkg.zarn");
      fs::remove_all(init.settings.CacheTempPath);
    }
    zarn::TZarnWgetOptions o;
    o.ExpectedHash = hash;
    o.MGet = &process;
    std::vector<std::string> steps;
    o.Steps = &steps;
    o.OnPrint = [](const std::string&, void*, int64_t, int64_t, int64_t) {};
    std::string target = dir + "/pkg.zarn";
    try {
      bool ok = zarn::ZarnWget(url, target, o);
      std::cout << "source=" << source << (ok ? "" : " missing") << std::endl;
    } catch (const std::exception& e) {
      std::cout << "error=" << e.what() << std::endl;
    }
    // Printed outside the try block, so a failed download also shows the steps recorded before the
    // error.
    std::cout << "steps=";
    for (const auto& s : steps) std::cout << s << ",";
    std::cout << std::endl;
  }
  if (serve) {
    // endl flushes, so a parent process reading through a pipe sees this line while the node keeps
    // running.
    std::cout << "ready" << std::endl;
    std::string line;
    // The lines read are ignored. Blocking here keeps process alive until end of input, when main
    // returns.
    while (std::getline(std::cin, line)) {
    }
  }
  return 0;
}
