// The whole-process side of the sort row of bench/compareversion/run: the lines of
// a file in CompareVersion order on stdout. Its own program, so that libapt (the
// in-process peer of the other row) is not mapped into its memory; the lines stay
// in the one buffer read, sorted as views.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "core/zarnutils.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <file>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < text.size();) {
    size_t end = std::min(text.find('\n', at), text.size());
    if (end > at) lines.emplace_back(text.data() + at, end - at);
    at = end + 1;
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](std::string_view a, std::string_view b) { return zarn::CompareVersion(a, b) < 0; });
  for (std::string_view v : lines) {
    std::fwrite(v.data(), 1, v.size(), stdout);
    std::fputc('\n', stdout);
  }
  return 0;
}
