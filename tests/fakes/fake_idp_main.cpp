// zarn-fake-idp [--tls CERT KEY] [--realm NAME] [--client ID SECRET]: runs the fake
// identity provider, prints its issuer URL on the first line and serves until
// standard input closes.
#include <cstring>
#include <iostream>
#include <string>

#include "tests/fakes/fake_idp.h"

int main(int argc, char** argv) {
  zarn::fakes::FakeTlsOptions tls;
  zarn::fakes::FakeIdpOptions options;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--tls") && i + 2 < argc) {
      tls.certFile = argv[++i];
      tls.keyFile = argv[++i];
      options.tls = &tls;
    } else if (!std::strcmp(argv[i], "--realm") && i + 1 < argc) {
      options.realm = argv[++i];
    } else if (!std::strcmp(argv[i], "--client") && i + 2 < argc) {
      options.clientId = argv[++i];
      options.clientSecret = argv[++i];
    }
  }
  zarn::fakes::FakeIdp idp(options);
  std::cout << idp.Issuer() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
