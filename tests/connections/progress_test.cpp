/*
 * Checks the exact text that progress notifications write. The fixture swaps the platform clock
 * for a fake one and the terminal for a temporary file, so a test moves time by hand and then
 * reads back all that was written. The cases cover throttled redrawing, nested steps, clearing the
 * line on finish, the quiet variant and use from several threads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "connections/uZarnNotifications.h"
#include "platform/clock.h"

namespace zarn {
namespace {

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetClock(&clock);
    out = std::tmpfile();
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer to it must be cleared before the
    // fixture is destroyed.
    platform::SetClock(nullptr);
    std::fclose(out);
  }
  // Returns everything since the test began, not just the latest output. Reading to the end leaves
  // the file position there, so later writes append.
  std::string Written() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    for (int c; (c = std::fgetc(out)) != EOF;) s.push_back(static_cast<char>(c));
    return s;
  }
  // Takes a doubled carriage return as the mark of one redraw. The count is cumulative.
  size_t Rewrites() {
    std::string s = Written();
    size_t n = 0;
    for (size_t p = 0; (p = s.find("\r\r", p)) != std::string::npos; p += 2) ++n;
    return n;
  }
  platform::FakeClock clock;
  FILE* out = nullptr;
};

TEST_F(Progress, RewritesAtMostEvery200Ms) {
  TDefaultProgressNotification n("", "", -1, out);
  clock.Advance(1000);
  n.Progress("Copy", 1, 10);  // first change shows at once
  EXPECT_EQ(Rewrites(), 1u);
  clock.Advance(50);
  n.Progress("Copy", 2, 10);
  EXPECT_EQ(Rewrites(), 1u);
  clock.Advance(200);
  n.Progress("Copy", 3, 10);
  EXPECT_EQ(Rewrites(), 2u);
  clock.Advance(300);
  // Negative values leave position and maximum as they were. With 300 ms gone, the throttle can't
  // be what holds this redraw back.
  n.Progress("Copy", -1, -1);  // nothing changed
  EXPECT_EQ(Rewrites(), 2u);
  EXPECT_NE(Written().find("Copy (3 of 10)"), std::string::npos);
}

TEST_F(Progress, PositionsAbove4GiBArePrintedWhole) {
  TDefaultProgressNotification n("", "", -1, out);
  // Cut to 32 bits, 5000000000 would print as 705032704.
  n.Progress("Big", 5000000000, 6000000000);
  EXPECT_NE(Written().find("Big (5000000000 of 6000000000)"), std::string::npos);
}

TEST_F(Progress, StepsIndentAndFinishWritesDone) {
  TDefaultProgressNotification root("", "", -1, out);
  auto child = root.NewStep("Step", "working", -1);
  auto grand = std::dynamic_pointer_cast<TDefaultProgressNotification>(child->NewStep("Sub", "deeper", -1));
  ASSERT_TRUE(grand);
  // Two levels below the root, at two spaces a level.
  EXPECT_EQ(grand->Indent(), "    ");
  grand->Finish();
  std::string s = Written();
  EXPECT_NE(s.find("Step\n"), std::string::npos);
  EXPECT_NE(s.find("  Sub\n"), std::string::npos);
  EXPECT_NE(s.find("    deeper Done\n"), std::string::npos);
}

TEST_F(Progress, FinishWithoutMessageWritesNothing) {
  TDefaultProgressNotification n("", "", -1, out);
  n.Finish();
  EXPECT_EQ(Written(), "");
  EXPECT_EQ(n.BlankWidth(), 78u);  // no terminal here: 80 columns
}

TEST_F(Progress, FinishClearsAPositionShownWithoutMessage) {
  TDefaultProgressNotification n("", "", -1, out);
  n.Progress("", 30, 100);
  n.Finish();
  std::string s = Written();
  const std::string clear = "\r" + std::string(n.BlankWidth(), ' ') + "\r";
  ASSERT_GE(s.size(), clear.size());
  EXPECT_EQ(s.substr(s.size() - clear.size()), clear);
  // The line is already clear, so a second Finish adds nothing.
  n.Finish();
  EXPECT_EQ(Written(), s);
}

TEST_F(Progress, QuietWritesNothing) {
  TQuietProgressNotification n("quiet", "", -1, out);
  n.Progress("a", 1, 2);
  auto child = n.NewStep("s", "m", -1);
  child->Finish();
  n.Finish();
  EXPECT_EQ(Written(), "");
  // Quiet suppresses the output only; the state is still tracked.
  EXPECT_EQ(n.Position(), 1);
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

// The process-wide default is shared by downloads on several threads (run under TSan).
TEST_F(Progress, OneNotificationTakesReportsFromSeveralThreads) {
  TDefaultProgressNotification n("", "", -1, out);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&n, t] {
      for (int i = 0; i < 500; ++i) {
        n.Progress("Downloading " + std::to_string(t), i, 500);
        // Finishing in mid-run makes clearing the line compete with updates from the other
        // threads.
        if (i % 100 == 0) n.Finish();
      }
    });
  for (auto& th : threads) th.join();
  n.Finish();
  EXPECT_TRUE(n.Message().empty());
}

}  // namespace
}  // namespace zarn
