// The second process of the two-process database test: writes `count` parameters
// named "<prefix>.<i>" into the local database file, as another zarn-get would.
// A program of its own, not a fork of the threaded test binary.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "packages/uzarndb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: db_writer <file> <prefix> <count>\n");
    return 2;
  }
  try {
    auto db = zarn::TZARNLocalDB::Create(argv[1]);
    for (int i = 0, n = std::atoi(argv[3]); i < n; ++i) db->SetParam(std::string(argv[2]) + "." + std::to_string(i), "1");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
