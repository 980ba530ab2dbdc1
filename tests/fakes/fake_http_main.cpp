// zarn-fake-http [--tls CERT KEY] [--serve DIR] [--bind ADDRESS]: runs the fake server, prints its
// port on the first line and serves until standard input closes.
#include <cstring>
#include <iostream>
#include <string>

#include "tests/fakes/fake_http_server.h"

int main(int argc, char** argv) {
  zarn::fakes::FakeTlsOptions tls;
  bool useTls = false;
  std::string folder, address = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--tls") && i + 2 < argc) {
      useTls = true;
      tls.certFile = argv[++i];
      tls.keyFile = argv[++i];
    } else if (!std::strcmp(argv[i], "--bind") && i + 1 < argc) {
      address = argv[++i];
    } else if (!std::strcmp(argv[i], "--serve") && i + 1 < argc) {
      folder = argv[++i];
    }
  }
  zarn::fakes::FakeHttpServer server(useTls ? &tls : nullptr, address);
  if (!folder.empty()) server.ServeFolder(folder);
  std::cout << server.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
