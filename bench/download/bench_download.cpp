// bench_download serve: runs the fake server, prints "port sha256-of-1GiB" and
// serves until standard input closes.
// bench_download get URL HASH TARGET [MiB/s]: one ZarnWget with the hash check;
// prints the hash it checked, and its time as BENCH_SECONDS= on stderr.
#include <chrono>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "tests/fakes/fake_http_server.h"

// The serve branch hashes SIZE bytes of the generated pattern before it starts the server, then
// prints port and digest on one line, which gives a caller what a get run needs for its URL and
// HASH. The get branch times a single ZarnWget call and turns an exception into exit status 1.
int main(int argc, char** argv) {
  if (argc >= 3 && !std::strcmp(argv[1], "serve")) {
    int64_t size = std::atoll(argv[2]);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 20);
    for (int64_t off = 0; off < size; off += static_cast<int64_t>(buf.size())) {
      // The last piece may be short: a SIZE of 2621440 is hashed as 1048576, 1048576 and 524288
      // bytes.
      size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
      zarn::fakes::PatternBytes(off, buf.data(), n);
      EVP_DigestUpdate(ctx, buf.data(), n);
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
      // Two hex digits and the terminating null.
      char b[3];
      snprintf(b, sizeof b, "%02x", md[i]);
      hex += b;
    }
    zarn::fakes::FakeHttpServer server;
    // std::endl flushes, so a parent reading through a pipe gets the line while this process waits
    // below.
    std::cout << server.Port() << " " << hex << std::endl;
    std::string line;
    // Input lines are discarded; the loop only keeps the server alive until end of file.
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }
  if (argc >= 5 && !std::strcmp(argv[1], "get")) {
    zarn::SetDefaultProgressNotification(std::make_shared<zarn::TQuietProgressNotification>());
    zarn::TZarnWgetOptions o;
    o.ExpectedHash = argv[3];
    if (argc >= 6) o.BandwidthMiBPerSecond = std::atoll(argv[5]);
    std::string target = argv[4];
    auto t0 = std::chrono::steady_clock::now();
    try {
      zarn::ZarnWget(argv[2], target, o);
    } catch (const std::exception& e) {
      std::cerr << "failed: " << e.what() << "\n";
      return 1;
    }
    std::cerr << "BENCH_SECONDS=" << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
              << std::endl;
    // Reached only when ZarnWget returned without throwing.
    std::cout << o.ExpectedHash << std::endl;
    return 0;
  }
  std::cerr << "usage: bench_download serve SIZE | get URL HASH TARGET [MiB/s]\n";
  return 2;
}
