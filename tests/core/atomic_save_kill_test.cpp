// A process killed at any moment while it saves leaves each file whole: the old
// content or the new one, never a torn file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "core/atomic_file.h"
#include "core/json_utils.h"
#include "core/jyninifiles.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

// The generation the ini holds, or -1 when its content is not one whole save.
long IniGeneration(const std::string& path) {
  TJynInifiles ini(path);
  std::string v = ini.ReadString("data", "blob", "");
  auto colon = v.find(':');
  if (colon != 300000) return -1;
  long gen = std::stol(v.substr(colon + 1));
  char letter = static_cast<char>('a' + gen % 26);
  return v.find_first_not_of(letter) == colon ? gen : -1;
}

long JsonGeneration(const std::string& path) {
  auto doc = TryParseJson(test::ReadFile(path));
  if (!doc || !doc->contains("gen") || !doc->contains("items")) return -1;
  long gen = (*doc)["gen"].get<long>();
  const auto& items = (*doc)["items"];
  std::string prefix = "item-" + std::to_string(gen) + "-";
  bool whole = items.size() == 20000 && items.front() == prefix + "0" && items.back() == prefix + "19999";
  return whole ? gen : -1;
}

TEST(AtomicSave, SurvivesSigkillAtRandomPoints) {
  test::TempDir d;
  std::string ini = d / "big.ini", json = d / "store.json";
  WriteFileAtomic(ini, "[data]\nblob=" + std::string(300000, 'a') + ":0\n");
  Json seed = Json::object();
  seed["gen"] = 0;
  seed["items"] = Json::array();
  for (int i = 0; i < 20000; ++i) seed["items"].push_back("item-0-" + std::to_string(i));
  WriteFileAtomic(json, seed.dump());

  std::random_device rd;
  unsigned seedValue = rd();
  std::mt19937 rng(seedValue);
  long lastIni = 0, lastJson = 0;
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + ", seed " + std::to_string(seedValue));
    std::string first = std::to_string(std::max(lastIni, lastJson) + 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(ZARN_SAVE_LOOP, ZARN_SAVE_LOOP, ini.c_str(), json.c_str(), first.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // The kill lands after the first save is under way: a random pause from the
    // moment the loop runs, spread over about one save pair.
    FILE* lines = fdopen(out[0], "r");
    char line[64];
    bool running = std::fgets(line, sizeof line, lines) != nullptr;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    std::fclose(lines);
    ASSERT_TRUE(running) << "the save loop did not start";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop ended by itself";
    long gi = IniGeneration(ini), gj = JsonGeneration(json);
    ASSERT_GE(gi, lastIni) << "ini torn or older than before";
    ASSERT_GE(gj, lastJson) << "JSON store torn or older than before";
    lastIni = gi;
    lastJson = gj;
  }
}

}  // namespace
}  // namespace zarn
