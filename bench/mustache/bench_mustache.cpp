// The mustache renderer beside kainjow-mustache, one side per process: the
// rendered text on stdout, the time of the renders alone on stderr (BENCH_SECONDS=).
// Usage: bench_mustache list ours|kainjow <repeats>        a 20,000-row list
//        bench_mustache cards ours|kainjow <base dir> <n>  n cards of 20 partials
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

// Both renderers work from the same Json: ours takes it directly, while kainjow gets a copy
// converted by ToKainjow before the clock starts. List renders one large table, Cards renders a
// small template made of partials, and Renders repeats our card render after a marker so that its
// later activity can be told apart. The card modes write the partial files first and then set the
// base directory, before the first render.
double Seconds(const std::chrono::steady_clock::time_point& start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Recurses through objects and arrays. Other scalars go through MustacheValueText, so both sides
// start from the same text for a number or string.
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
  // Booleans keep their type, so that a section such as {{#installed}} tests true or false and not
  // a string.
  if (v.is_boolean()) return km::data(v.get<bool>());
  return km::data(zarn::MustacheValueText(&v));
}

Json ListData() {
  Json rows = Json::array();
  // The values are computed from i, so every run gets the same rows: i = 100 has version "1.3-3",
  // size "1100" and section "extra". The & and < > in the description make the renderers do
  // escaping work.
  for (int i = 0; i < 20000; ++i) {
    rows.push_back({{"package", "pkg-" + std::to_string(i)}, {"version", "1." + std::to_string(i % 97) + "-3"},
                    {"description", "A package & its <description> number " + std::to_string(i)},
                    {"size", std::to_string(1000 + i)}, {"section", i % 2 ? "base" : "extra"}});
  }
  return {{"title", "Search"}, {"rows", rows}};
}

const char* kList =
    "<h1>{{title}}</h1>\n<table>\n{{#rows}}\n<tr><td>{{package}}</td><td>{{version}}</td>"
    "<td>{{description}}</td><td>{{size}}</td><td>{{section}}</td></tr>\n{{/rows}}\n</table>\n";

int List(bool ours, int repeats) {
  Json data = ListData();
  km::data theirsData = ToKainjow(data);
  std::string out;
  auto start = std::chrono::steady_clock::now();
  // The template is parsed again in each round on both sides, so the figure is parsing plus
  // rendering.
  for (int round = 0; round < repeats; ++round)
    out = ours ? zarn::TZarnMustache::Parse(kList)->Render(data, nullptr, true) : km::mustache(kList).render(theirsData);
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", Seconds(start));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

const char* kCard = "<div class=\"card\">{{>p0.html}}{{>p1.html}}{{>p2.html}}{{>p3.html}}{{>p4.html}}"
                    "{{>p5.html}}{{>p6.html}}{{>p7.html}}{{>p8.html}}{{>p9.html}}{{>p10.html}}{{>p11.html}}"
                    "{{>p12.html}}{{>p13.html}}{{>p14.html}}{{>p15.html}}{{>p16.html}}{{>p17.html}}"
                    "{{>p18.html}}{{>p19.html}}</div>";

Json CardData() {
  return {{"name", "Firefox"}, {"version", "128.0-1"}, {"description", "Web <browser>"}, {"installed", true}};
}

// With CardData, i = 3 gives a span of class "f3" holding "Firefox 128.0-1 ok".
std::string PartialText(int i) {
  return "<span class=\"f" + std::to_string(i) + "\">{{name}} {{version}}{{#installed}} ok{{/installed}}</span>\n";
}

void MakePartials(const std::string& base) {
  std::filesystem::create_directories(base + "/templates/partials");
  // Each stream is a temporary that closes at the end of its statement, so the file is complete
  // before any render reads it. A file left from an earlier run is overwritten.
  for (int i = 0; i < 20; ++i) std::ofstream(base + "/templates/partials/p" + std::to_string(i) + ".html") << PartialText(i);
}

// n card renders: ours through RenderMustache's partials cache (read from the
// files once), kainjow given the same partial texts in its data.
int Cards(bool ours, const std::string& base, int n) {
  MakePartials(base);
  zarn::SetZarnBaseDir(base);
  Json data = CardData();
  km::data theirsData = ToKainjow(data);
  // The keys carry the ".html" because the tags in kCard name the partials that way.
  for (int i = 0; i < 20; ++i) theirsData.set("p" + std::to_string(i) + ".html", PartialText(i));
  std::string out;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i)
    out = ours ? zarn::RenderMustache(kCard, data, true, "bench_mustache") : km::mustache(kCard).render(theirsData);
  std::fprintf(stderr, "BENCH_SECONDS=%.6f\n", Seconds(start));
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}

int Renders(const std::string& base, int n) {
  MakePartials(base);
  zarn::SetZarnBaseDir(base);
  Json data = CardData();
  // This first render takes place before the marker, so that reading the partials into the cache
  // is not counted among the n renders.
  std::string out = zarn::RenderMustache(kCard, data, true, "bench_mustache");
  // A direct write bypasses stdio buffering, so the marker falls exactly between the first render
  // and the loop in the order of system calls.
  if (write(2, "MARK\n", 5) != 5) return 1;
  for (int i = 0; i < n; ++i) out = zarn::RenderMustache(kCard, data, true, "bench_mustache");
  // The text itself is not printed; an empty result is reported as exit status 1.
  return out.empty() ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Any side other than "ours" runs kainjow.
  if (mode == "list" && argc > 3) return List(std::string(argv[2]) == "ours", std::atoi(argv[3]));
  if (mode == "cards" && argc > 4) return Cards(std::string(argv[2]) == "ours", argv[3], std::atoi(argv[4]));
  if (mode == "renders" && argc > 3) return Renders(argv[2], std::atoi(argv[3]));
  std::fprintf(stderr, "usage: %s list ours|kainjow <repeats> | cards ours|kainjow <base dir> <n> | renders <base dir> <n>\n", argv[0]);
  return 2;
}
