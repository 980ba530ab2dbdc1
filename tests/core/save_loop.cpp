// Saves a large ini file and a large JSON store over and over through the tree's
// save paths, printing the generation after each pair, until it is killed.
// Usage: save_loop INI JSON FIRST-GENERATION
#include <cstdio>
#include <string>

#include "core/atomic_file.h"
#include "core/jyninifiles.h"
#include "core/zarn_json.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  zarn::TJynInifiles ini(argv[1]);
  for (long gen = std::stol(argv[3]);; ++gen) {
    // Every generation fills the value with its own letter: a torn file shows.
    std::string value(300000, static_cast<char>('a' + gen % 26));
    ini.WriteString("data", "blob", value + ":" + std::to_string(gen));
    zarn::Json doc = zarn::Json::object();
    doc["gen"] = gen;
    zarn::Json items = zarn::Json::array();
    for (int i = 0; i < 20000; ++i) items.push_back("item-" + std::to_string(gen) + "-" + std::to_string(i));
    doc["items"] = std::move(items);
    zarn::WriteFileAtomic(argv[2], doc.dump());
    std::printf("%ld\n", gen);
    std::fflush(stdout);
  }
}
