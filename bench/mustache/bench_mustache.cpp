// Rendering of large result documents beside kainjow-mustache, and the partials
// cache of RenderMustache beside renders given preloaded partials.
// Usage: bench_mustache list            -> "list <ours s> <kainjow s>"
//        bench_mustache cards <base dir> -> "cards <cached s> <preloaded s>"
//        bench_mustache renders <base dir> <n>: n cached renders after a marker write
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <kainjow/mustache.hpp>
#include <string>

#include "core/uzarnmustache.h"
#include "core/zarncommon.h"

namespace {

using zarn::Json;
namespace km = kainjow::mustache;

double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

km::data ToKainjow(const Json& v) {
  if (v.is_object()) {
    km::data d{km::data::type::object};
    for (auto it = v.begin(); it != v.end(); ++it) d.set(it.key(), ToKainjow(*it));
    return d;
  }
  if (v.is_array()) {
    km::data d{km::data::type::list};
    for (const Json& item : v) d.push_back(ToKainjow(item));
    return d;
  }
  if (v.is_boolean()) return km::data(v.get<bool>());
  return km::data(zarn::MustacheValueText(&v));
}

int List() {
  Json rows = Json::array();
  for (int i = 0; i < 20000; ++i) {
    rows.push_back({{"package", "pkg-" + std::to_string(i)}, {"version", "1." + std::to_string(i % 97) + "-3"},
                    {"description", "A package & its <description> number " + std::to_string(i)},
                    {"size", std::to_string(1000 + i)}, {"section", i % 2 ? "base" : "extra"}});
  }
  Json data = {{"title", "Search"}, {"rows", rows}};
  const std::string templ =
      "<h1>{{title}}</h1>\n<table>\n{{#rows}}\n<tr><td>{{package}}</td><td>{{version}}</td>"
      "<td>{{description}}</td><td>{{size}}</td><td>{{section}}</td></tr>\n{{/rows}}\n</table>\n";
  km::data theirsData = ToKainjow(data);
  km::mustache theirs(templ);
  double oursBest = 1e9, theirsBest = 1e9;
  std::string a, b;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    a = zarn::TZarnMustache::Parse(templ)->Render(data, nullptr, true);
    oursBest = std::min(oursBest, Seconds(start));
    start = std::chrono::steady_clock::now();
    b = theirs.render(theirsData);
    theirsBest = std::min(theirsBest, Seconds(start));
  }
  if (a != b) {
    std::fprintf(stderr, "outputs differ (%zu vs %zu bytes)\n", a.size(), b.size());
    return 1;
  }
  std::printf("list %.6f %.6f\n", oursBest, theirsBest);
  return 0;
}

const char* kCard = "<div class=\"card\">{{>p0.html}}{{>p1.html}}{{>p2.html}}{{>p3.html}}{{>p4.html}}"
                    "{{>p5.html}}{{>p6.html}}{{>p7.html}}{{>p8.html}}{{>p9.html}}{{>p10.html}}{{>p11.html}}"
                    "{{>p12.html}}{{>p13.html}}{{>p14.html}}{{>p15.html}}{{>p16.html}}{{>p17.html}}"
                    "{{>p18.html}}{{>p19.html}}</div>";

Json CardData() {
  return {{"name", "Firefox"}, {"version", "128.0-1"}, {"description", "Web <browser>"}, {"installed", true}};
}

void MakePartials(const std::string& base) {
  std::filesystem::create_directories(base + "/templates/partials");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(base + "/templates/partials/p" + std::to_string(i) + ".html")
        << "<span class=\"f" << i << "\">{{name}} {{version}}{{#installed}} ok{{/installed}}</span>\n";
  }
}

int Cards(const std::string& base) {
  MakePartials(base);
  zarn::SetZarnBaseDir(base);
  Json data = CardData();
  zarn::TMustachePartials preloaded;
  zarn::LoadMustachePartials(preloaded, zarn::TemplateRoots("bench_mustache"), "partials");
  std::string a = zarn::RenderMustache(kCard, data, true, "bench_mustache");
  std::string b = zarn::TZarnMustache::Parse(kCard)->Render(data, &preloaded, true);
  if (a != b || preloaded.size() != 20) {
    std::fprintf(stderr, "outputs differ or partials missing\n");
    return 1;
  }
  double cachedBest = 1e9, preloadedBest = 1e9;
  for (int round = 0; round < 5; ++round) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) a = zarn::RenderMustache(kCard, data, true, "bench_mustache");
    cachedBest = std::min(cachedBest, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) b = zarn::TZarnMustache::Parse(kCard)->Render(data, &preloaded, true);
    preloadedBest = std::min(preloadedBest, Seconds(start));
  }
  std::printf("cards %.6f %.6f\n", cachedBest, preloadedBest);
  return 0;
}

int Renders(const std::string& base, int n) {
  MakePartials(base);
  zarn::SetZarnBaseDir(base);
  Json data = CardData();
  std::string out = zarn::RenderMustache(kCard, data, true, "bench_mustache");
  if (write(2, "MARK\n", 5) != 5) return 1;
  for (int i = 0; i < n; ++i) out = zarn::RenderMustache(kCard, data, true, "bench_mustache");
  return out.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list") return List();
  if (mode == "cards" && argc > 2) return Cards(argv[2]);
  if (mode == "renders" && argc > 3) return Renders(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s list | cards <base dir> | renders <base dir> <n>\n", argv[0]);
  return 2;
}
