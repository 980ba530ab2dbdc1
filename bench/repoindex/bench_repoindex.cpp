// The Packages index of a repository: writes a fixed-seed index in the product's
// format, then parses and trust-filters it, or unpacks and swaps a changed index,
// through TZarnRepo. One measured step per process, so the peak RSS is its own.
//   gen FILE COUNT FP1,FP2,...     the index text (ControlAsText(true, true) blocks)
//   parse ROOT list|dv             "kept <entries>"; certificate loading, parse and filter
//                                  timed as BENCH_SECONDS= on stderr, the peak RSS then
//                                  as BENCH_PEAK_KB= (the count after it makes JSON)
//   update ROOT                    unpack and swap, timed the same way
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "core/jynstrings.h"
#include "packages/uZarnRepo.h"
#include "packages/uzarnpackage.h"

namespace {

// Takes the raw output of the engine modulo the alphabet's length. The standard fixes that output
// for a given seed, which it does not do for the library's distributions. The alphabet must not be
// empty.
std::string Random(std::mt19937_64& gen, size_t n, const char* alphabet) {
  std::string s(n, ' ');
  size_t k = std::char_traits<char>::length(alphabet);
  for (auto& c : s) c = alphabet[gen() % k];
  return s;
}

// Six spaces among 32 characters give a space about every five characters, so the text looks like
// words.
const char* kWords = "abcdefghijklmnopqrstuvwxyz      ";
const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Derives most fields from i by modulo and fills the rest from one generator. Adding, removing or
// moving a Random call shifts every random value after it and so changes the index. A count of 0
// leaves an empty file.
int Generate(const std::string& file, int count, const std::string& fingerprints) {
  auto fps = zarn::StrSplit(fingerprints, ",");
  std::mt19937_64 gen(20261221);
  std::ofstream out(file, std::ios::binary);
  const char* archs[] = {"all", "x64", "x86", "arm64", "x64,x86"};
  const char* mats[] = {"PROD", "BETA", "", "DEV"};
  const char* langs[] = {"fr", "pl", "de", "es", "pt", "it", "nl", "ru"};
  for (int i = 0; i < count; ++i) {
    // Names repeat after 9000 entries, but with another version: i = 0 gives demo-app0 1.0-0 and i
    // = 9000 gives demo-app0 6.4-0. A name and version pair first comes back at i = 819000.
    std::string name = "demo-app" + std::to_string(i % 9000);
    std::string version = std::to_string(1 + i % 7) + "." + std::to_string(i % 13) + "-" + std::to_string(i % 5);
    auto p = zarn::TZarnPackage::Create(name, version, i % 10 == 0 ? "host" : "base");
    // Every tenth entry is a host package, and as 10 is a multiple of 5, those all get "all" here.
    p->SetAttributeString("architecture", archs[i % 5]);
    p->SetAttributeString("priority", "optional");
    p->SetAttributeString("name", "Application " + std::to_string(i % 9000));
    p->SetAttributeString("categories", "Utilities,Office");
    p->SetAttributeString("maintainer", "Packager <packager@example.test>");
    p->SetAttributeString("description", Random(gen, 60, kWords));
    for (const char* l : langs) p->SetAttributeString(std::string("description_") + l, Random(gen, 28, kWords));
    // The concatenation belongs to the first branch: i = 4 depends on "demo-runtime,demo-lib4",
    // while i = 3 has no dependencies.
    p->SetAttributeString("depends", i % 3 ? "demo-runtime,demo-lib" + std::to_string(i % 50) : "");
    p->SetAttributeString("conflicts", "");
    p->SetAttributeString("maturity", mats[i % 4]);
    p->SetAttributeString("locale", i % 7 ? "" : "fr");
    p->SetAttributeString("target_os", i % 4 ? "windows" : "windows(>=10.0)");
    p->SetAttributeString("min_zarn_version", "2.5");
    p->SetAttributeString("sources", "");
    p->SetAttributeString("installed_size", std::to_string(100000 + i));
    p->SetAttributeString("impacted_process", "app.exe");
    p->SetAttributeString("audit_schedule", "");
    p->SetAttributeString("editor", "Editor Ltd");
    p->SetAttributeString("keywords", "tool,office");
    p->SetAttributeString("licence", "MPL-2.0");
    p->SetAttributeString("homepage", "https://example.test/app" + std::to_string(i % 9000));
    p->SetAttributeString("package_uuid", Random(gen, 8, "0123456789abcdef") + "-" + Random(gen, 4, "0123456789abcdef") +
                                              "-" + Random(gen, 4, "0123456789abcdef") + "-" +
                                              Random(gen, 12, "0123456789abcdef"));
    p->SetAttributeString("valid_from", "");
    p->SetAttributeString("valid_until", "");
    p->SetAttributeString("forced_install_on", "");
    // Between 10 and 69 characters, so entries differ in length.
    p->SetAttributeString("changelog", Random(gen, 10 + gen() % 60, kWords));
    p->SetAttributeString("min_os_version", "");
    p->SetAttributeString("max_os_version", "");
    p->SetAttributeString("icon_sha256sum", Random(gen, 64, "0123456789abcdef"));
    // The same index picks the signer's name and the fingerprint on the next line, which keeps
    // them paired. With 3 fingerprints, i = 4 is "Signer 1" with the second one. The list must not
    // be empty.
    p->SetAttributeString("signer", "Signer " + std::to_string(i % fps.size()));
    p->SetAttributeString("signer_fingerprint", fps[i % fps.size()]);
    // 342 characters and two pads make 344, the base64 length of 256 bytes. The content is random,
    // so only its size resembles a signature.
    p->SetAttributeString("signature", Random(gen, 342, kB64) + "==");
    p->SetAttributeString("signature_date", "2026-12-01T10:00:00");
    p->SetAttributeString("signed_attributes", "package,version,architecture,section,priority,name,categories,"
                                               "maintainer,description,depends,conflicts,maturity,locale");
    p->SetAttributeString("filename", name + "_" + version + "_" + Random(gen, 32, "0123456789abcdef") + ".zarn");
    p->SetAttributeString("size", std::to_string(1000000 + i));
    p->SetAttributeString("md5sum", Random(gen, 32, "0123456789abcdef"));
    out << p->ControlAsText(true, true) << "\n\n";
  }
  // The stream keeps its failed state, so this one test also covers a file that could not be
  // opened.
  return out.good() ? 0 : 1;
}

}  // namespace

// Parse and update share the repository set-up and then part. The timing goes to stderr, which
// leaves stdout to the count of kept entries.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // A count that is not a number is read as 0.
  if (mode == "gen" && argc == 5) return Generate(argv[2], std::atoi(argv[3]), argv[4]);
  if ((mode == "parse" && argc == 4) || (mode == "update" && argc == 3)) {
    auto repo = zarn::TZarnRepo::Create("", false);
    repo->SetLocalRootPath(argv[2]);
    if (mode == "update") {
      std::string index = repo->LocalPackagesIndexFileName();
      repo->SetRepoURL("file://" + std::string(argv[2]));
      // The index is also read from the local disk, so no network time enters the measure.
      repo->SetAlternatePackagesIndexURL("file://" + index);
      auto start = std::chrono::steady_clock::now();
      std::string message;
      bool ok = repo->Update(false, &message);
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", secs);
      // The time is printed for a failed update too, so the exit code has to be looked at before
      // the figure is used.
      if (!ok) std::fprintf(stderr, "%s\n", message.c_str());
      return ok ? 0 : 1;
    }
    std::string form = argv[3];
    auto start = std::chrono::steady_clock::now();
    repo->GetSignersStore();  // the certificates are part of the work
    // Called for what it leaves in repo, which the count below reads. Any form other than "dv"
    // takes the list path.
    form == "dv" ? repo->ReadAndParsePackagesIndexDV() : repo->ReadAndParsePackagesIndex();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage ru{};
    // The peak only ever rises, so it has to be read before the count below adds its own memory.
    // Linux reports it in kilobytes.
    getrusage(RUSAGE_SELF, &ru);
    std::fprintf(stderr, "BENCH_PEAK_KB=%ld\n", ru.ru_maxrss);
    // Counted after the measure: the count makes JSON of every entry.
    zarn::TStringArray none;
    // The count has to go through the same form that was parsed above.
    size_t n = form == "dv" ? repo->SearchPackagesDV("", false, none, nullptr, none, false, false, false).size()
                            : repo->GetMatchingPackages(nullptr).size();
    std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", secs);
    std::printf("kept %zu\n", n);
    return 0;
  }
  std::fprintf(stderr, "usage: %s gen FILE COUNT FPS | parse ROOT list|dv | update ROOT\n", argv[0]);
  return 2;
}
