// Parses a Packages index once in the chosen form: dv / so read the whole file into
// memory first, dvfile / sofile read it in pieces. Prints one line
// "<form> <seconds> <records> <peak RSS KiB>"; one form per process, so the peak
// RSS is that form's alone.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "core/control_block.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE dv|so|dvfile|sofile\n", argv[0]);
    return 2;
  }
  std::string form = argv[2];
  auto start = std::chrono::steady_clock::now();
  zarn::Json records;
  if (form == "dvfile" || form == "sofile") {
    records = form == "dvfile" ? zarn::ParsePackagesIndexFileDV(argv[1], "bench", "http://bench/")
                               : zarn::ParsePackagesIndexFile(argv[1], "bench", "http://bench/");
  } else if (form == "dv" || form == "so") {
    std::string text;
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    in.seekg(0, std::ios::end);
    text.resize(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    records = form == "dv" ? zarn::ParsePackagesIndexDV(text, "bench", "http://bench/")
                           : zarn::ParsePackagesIndex(text, "bench", "http://bench/");
  } else {
    std::fprintf(stderr, "unknown form %s\n", argv[2]);
    return 2;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%s %.3f %zu %ld\n", argv[2], secs, records.size(), ru.ru_maxrss);
  return 0;
}
