// zarn-fake-mgmt PKI-DIR [--client-cert] [--user NAME PASSWORD] [--otp CODE] [--token TOKEN]
//                [--serve DIR]:
// runs the fake management server with a test PKI made in PKI-DIR (its CA is
// PKI-DIR/ca.pem), prints its port on the first line and serves until standard
// input closes. --otp makes the user's log-on need that one-time code; --token logs
// on the user with that bearer token.
#include <cstring>
#include <iostream>
#include <string>

#include "tests/fakes/fake_mgmt_server.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: zarn-fake-mgmt PKI-DIR [--client-cert] [--user NAME PASSWORD] [--otp CODE] "
                 "[--token TOKEN] [--serve DIR]\n";
    return 2;
  }
  zarn::fakes::TestPki pki = zarn::fakes::TestPki::Create(argv[1]);
  zarn::fakes::FakeMgmtOptions options;
  std::string folder, user, password, otp, token;
  for (int i = 2; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--client-cert")) {
      options.requireClientCertificate = true;
    } else if (!std::strcmp(argv[i], "--user") && i + 2 < argc) {
      user = argv[++i];
      password = argv[++i];
    } else if (!std::strcmp(argv[i], "--otp") && i + 1 < argc) {
      otp = argv[++i];
    } else if (!std::strcmp(argv[i], "--token") && i + 1 < argc) {
      token = argv[++i];
    } else if (!std::strcmp(argv[i], "--serve") && i + 1 < argc) {
      folder = argv[++i];
    }
  }
  zarn::fakes::FakeMgmtServer server(pki, options);
  if (!user.empty()) {
    zarn::fakes::FakeMgmtUser u;
    u.password = password;
    u.otpCode = otp;
    server.AddUser(user, u);
    if (!token.empty()) server.AddToken(token, user);
  }
  if (!folder.empty()) server.ServeRepository(folder);
  std::cout << server.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
