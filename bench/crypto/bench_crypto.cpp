// Timings of the crypto hot paths, each printed as one line for bench/crypto/run.
//   bench_crypto sign <key.pem> <cert.pem> <count>  -> "sign <signatures per second>"
//   bench_crypto canon <doc.json> <repeats>         -> "canon <ours s> <dump s>"
//   bench_crypto store <bundle.pem> <leaf.pem> [hits] -> "store <trusted 0/1> <cache hit us>"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/json_utils.h"
#include "crypto/canonical_json.h"
#include "crypto/uzarnsigner.h"

using namespace zarn;

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string Slurp(const char* file) {
  std::ifstream f(file, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

int Sign(const char* keyFile, const char* certFile, int count) {
  auto signer = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(keyFile),
                                    LoadCertificatesFromPEMFile(certFile));
  TStringArray names = {"action", "package", "uuid"};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    Json doc = Json::object();
    doc["action"] = "install";
    doc["package"] = "tis-firefox-" + std::to_string(i);
    doc["uuid"] = "0f7ab3c2-57d4-4b8e-9d9e-" + std::to_string(100000000000 + i);
    signer->SignJson(doc, &names);
  }
  std::printf("sign %.1f\n", count / Seconds(start));
  return 0;
}

int Canon(const char* file, int repeats) {
  Json doc = ParseJson(Slurp(file));
  double ours = 1e9, dump = 1e9;
  size_t sink = 0;
  for (int r = 0; r < repeats; ++r) {
    auto t = std::chrono::steady_clock::now();
    std::string out;
    out.reserve(1 << 20);
    AppendCanonicalJson(doc, out);
    ours = std::min(ours, Seconds(t));
    sink += out.size();
    t = std::chrono::steady_clock::now();
    std::string d = doc.dump(-1, ' ', true);
    dump = std::min(dump, Seconds(t));
    sink += d.size();
  }
  std::printf("canon %.4f %.4f\n", ours, dump);
  return sink == 0;
}

int Store(const char* bundle, const char* leafFile, int n) {
  auto store = TX509Store::Create();
  store->AddPemFromFile(bundle, false, true);
  TX509CertificatesChain chain = {TX509Certificate::CreateFromFile(leafFile)};
  std::string reason;
  IX509CertificatePtr at;
  bool trusted = store->IsTrustedCertificate(chain, reason, at);
  auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) store->IsTrustedCertificate(chain, reason, at);
  std::printf("store %d %.3f\n", trusted ? 1 : 0, n > 0 ? Seconds(t) / n * 1e6 : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  LoadOpenSSLLibraries("/nonexistent");
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sign" && argc == 5) return Sign(argv[2], argv[3], std::atoi(argv[4]));
  if (mode == "canon" && argc == 4) return Canon(argv[2], std::atoi(argv[3]));
  if (mode == "store" && argc >= 4) return Store(argv[2], argv[3], argc > 4 ? std::atoi(argv[4]) : 0);
  std::fprintf(stderr, "usage: %s sign|canon|store ...\n", argv[0]);
  return 2;
}
