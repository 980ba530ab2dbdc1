// One side of a crypto row of bench/crypto/run; the time of the work alone goes to
// stderr as BENCH_SECONDS=, the result to stdout.
//   bench_crypto sign <key.pem> <cert.pem> <count>   host-action signing
//   bench_crypto rsa <key.pem> <message> <count>     RSA-SHA256 signing: hex signature
//   bench_crypto sha256 <file>                       hex digest
//   bench_crypto canon <doc.json> canonical|dump <repeats>   the text written
//   bench_crypto store <bundle.pem> <leaf.pem> [hits] "<leaf>: OK" when trusted, then
//                                                    "cache hit <us>" after hits checks
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json_utils.h"
#include "crypto/canonical_json.h"
#include "crypto/uzarnsigner.h"
#include "packages/uzarnpackage.h"

using namespace zarn;

namespace {

// The mode word and the argument count make main pick one function, whose return value becomes the
// exit status. Sign, Rsa and Canon load their keys and documents before they take the start time,
// so reading and parsing stay out of the figure. Sha256 reports no time of its own, and Store
// times only repeated checks of a chain that has already been accepted once.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Slurp(const char* file) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The signer is created once, outside the clock, and reused for the whole run. Building each small
// document is inside it.
int Sign(const char* keyFile, const char* certFile, int count) {
  auto signer = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(keyFile),
                                    LoadCertificatesFromPEMFile(certFile));
  TStringArray names = {"action", "package", "uuid"};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    // A fresh document each round, so SignJson is not handed one it has already worked on.
    Json doc = Json::object();
    doc["action"] = "install";
    doc["package"] = "tis-firefox-" + std::to_string(i);
    // The wide literal makes the sum 64-bit and keeps the last group at 12 digits: i = 5 gives
    // 100000000005.
    doc["uuid"] = "0f7ab3c2-57d4-4b8e-9d9e-" + std::to_string(100000000000 + i);
    signer->SignJson(doc, &names);
  }
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", Seconds(start));
  return 0;
}

std::string Hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned, or one above 0x7f could turn into a negative index. 0xaf gives 10
  // and 15, so "af".
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

int Rsa(const char* keyFile, const char* messageFile, int count) {
  auto key = TRSAPrivateKey::CreateFromFile(keyFile);
  std::string message = Slurp(messageFile), signature;
  auto start = std::chrono::steady_clock::now();
  // Each round writes the same string, so the last signature is the one printed. A failed signing
  // ends the run with no time reported.
  for (int i = 0; i < count; ++i)
    if (!key->Sign(message, signature)) return 1;
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", Seconds(start));
  std::printf("%s\n", Hex(signature).c_str());
  return 0;
}

int Sha256(const char* file) {
  std::string digest = HashFile(file, hfSha256);
  // An empty digest is taken as failure and gives exit status 1.
  if (digest.empty()) return 1;
  std::printf("%s\n", digest.c_str());
  return 0;
}

int Canon(const char* file, const std::string& side, int repeats) {
  Json doc = ParseJson(Slurp(file));
  std::string out;
  auto t = std::chrono::steady_clock::now();
  for (int r = 0; r < repeats; ++r) {
    if (side == "canonical") {
      // AppendCanonicalJson adds to what is there; without the clear, the text would grow with
      // each repeat.
      out.clear();
      AppendCanonicalJson(doc, out);
    } else {
      // No indentation, and non-ASCII characters escaped.
      out = doc.dump(-1, ' ', true);
    }
  }
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", Seconds(t));
  std::fwrite(out.data(), 1, out.size(), stdout);
  // Exit status 1 when nothing was written, as with 0 repeats.
  return out.empty();
}

int Store(const char* bundle, const char* leafFile, int n) {
  auto store = TX509Store::Create();
  store->AddPemFromFile(bundle, false, true);
  TX509CertificatesChain chain = {TX509Certificate::CreateFromFile(leafFile)};
  std::string reason;
  IX509CertificatePtr at;
  // An untrusted leaf prints its reason and still exits with 0, so callers must read stdout for
  // the verdict.
  if (!store->IsTrustedCertificate(chain, reason, at)) {
    std::printf("%s: %s\n", leafFile, reason.c_str());
    return 0;
  }
  std::printf("%s: OK\n", leafFile);
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) store->IsTrustedCertificate(chain, reason, at);
  // Mean microseconds per check: 0.002 s over 1000 checks prints 2.000. The test also keeps n = 0
  // from dividing.
  if (n > 0) std::printf("cache hit %.3f\n", Seconds(t) / n * 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LoadOpenSSLLibraries("/nonexistent");
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sign" && argc == 5) return Sign(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "rsa" && argc == 5) return Rsa(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "sha256" && argc == 3) return Sha256(argv[2]);
  if (mode == "canon" && argc == 5) return Canon(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "store" && argc >= 4) return Store(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 0);
  std::fprintf(stderr, "usage: %s sign|rsa|sha256|canon|store ...\n", argv[0]);
  return 2;
}
