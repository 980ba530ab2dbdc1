// memcache_serve PORT [--no-token] [--tls] [--max-body BYTES]: the cache server
// alone, for the benchmark and for trying the protocol by hand. Prints
// "listening on 127.0.0.1:<port>" once it accepts connections, then serves until
// its standard input ends or it is killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "connections/uzarnmemcache.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: memcache_serve PORT [--no-token] [--tls] [--max-body BYTES]\n");
    return 2;
  }
  zarn::TZarnMemcacheServerOptions o;
  o.port = argv[1];
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--no-token")) o.requireToken = false;
    else if (!std::strcmp(argv[i], "--tls")) o.useTls = true;
    else if (!std::strcmp(argv[i], "--max-body") && i + 1 < argc) o.maxBodyBytes = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "memcache_serve: unknown option %s\n", argv[i]);
      return 2;
    }
  }
  try {
    zarn::TZarnMemcacheServer server(o);
    std::printf("listening on 127.0.0.1:%d\n", server.Port());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "memcache_serve: %s\n", e.what());
    return 1;
  }
  return 0;
}
