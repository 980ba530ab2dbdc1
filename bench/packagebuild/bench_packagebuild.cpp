// Driver of the package benchmark: one step per run, so `time -v` sees each alone.
//   sign-build <sources> <outdir> <cert.pem> <key.pem> [threads]
//   check <archive> <target> <ca.pem> [signer.pem]: unzip, then every hash + signature
//   check-archive <archive> <ca.pem> [signer.pem]: every hash + signature, read from the archive
//   manifest <sources>: "<sha256> <path>" per file
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "core/names_dates.h"
#include "crypto/uzarnsigner.h"
#include "packages/uzarnpackage.h"

using namespace zarn;

namespace {

std::string Slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::shared_ptr<TZarnSigner> Signer(const std::string& cert, const std::string& key) {
  return TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(key), LoadCertificatesFromPEMData(Slurp(cert)));
}

// Trusts the CA; the signer's certificate is known so the control signature finds its chain.
std::shared_ptr<TZarnSignatureChecker> Checker(const std::string& ca, const std::string& signer) {
  auto store = TX509Store::Create();
  store->AddPemFromFile(ca, true, true);
  if (!signer.empty()) store->AddPemFromFile(signer, false, false);
  return TZarnSignatureChecker::Create(store);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[1];
  auto t0 = std::chrono::steady_clock::now();
  try {
    if (mode == "sign-build" && argc >= 6) {
      auto p = TZarnPackage::CreateFromPath(argv[2]);
      p->SignPackage(*Signer(argv[4], argv[5]));
      p->BuildPackage(argv[3]);
      std::cout << p->GetLocalPath() << "\n";
    } else if (mode == "check" && argc >= 5) {
      auto p = TZarnPackage::CreateFromPath(argv[2]);
      p->UnzipPackage(argv[3], Checker(argv[4], argc >= 6 ? argv[5] : "").get());
    } else if (mode == "check-archive" && argc >= 4) {
      auto p = TZarnPackage::CreateFromPath(argv[2]);
      p->CheckPackageArchive(Checker(argv[3], argc >= 5 ? argv[4] : "").get());
    } else if (mode == "manifest") {
      auto p = TZarnPackage::Create("bench", "1", "base");
      p->SetSourcesPath(argv[2]);
      Json m = Json::array();
      p->BuildManifest(m, nullptr, {}, {});
      // "<sha256> <path>" lines, the form the run script gives openssl's.
      std::string out;
      for (const Json& e : m)
        if (e[1].is_string() && !e[1].get<std::string>().empty())
          out += e[1].get<std::string>() + " " + e[0].get<std::string>() + "\n";
      std::cout << out;
    } else {
      return 2;
    }
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 1;
  }
  std::cerr << std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() << "\n";
  return 0;
}
