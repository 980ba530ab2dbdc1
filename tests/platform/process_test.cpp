/*
 * Tests how command lines are split and joined, and how a child process with three pipes is
 * started, fed, read, waited for and killed. RunHelper serves the echo and exit tests: it starts
 * the helper program, writes stdin and drains stderr on two extra threads, reads stdout on the
 * calling thread, then waits, joins and releases. The kill test makes the same calls by hand,
 * since it has to stop the child while it still runs.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/process_info.h"

namespace zarn::platform {
namespace {

TEST(SplitCommandLine, WindowsRules) {
  using V = std::vector<std::string>;
  // Backslashes count only before a quote. The text a\\b keeps both of them, a\"b gives a plain
  // quote, and a\\"b c" halves the pair to one backslash and then opens a quoted part, so its
  // space stays in the argument.
  struct Case { const char* line; V args; } cases[] = {
      {"prog a b", V{"prog", "a", "b"}},
      {"  prog   a\tb  ", V{"prog", "a", "b"}},
      {"\"C:\\Program Files\\x.exe\" -q", V{"C:\\Program Files\\x.exe", "-q"}},
      {"p \"a b\" c", V{"p", "a b", "c"}},
      {"p a\\\\b", V{"p", "a\\\\b"}},
      {"p a\\\"b", V{"p", "a\"b"}},
      {"p a\\\\\"b c\"", V{"p", "a\\b c"}},
      {"p \"a\"\"b\"", V{"p", "a\"b"}},
      {"p \"\"", V{"p", ""}},
      {"p a;b|c$(d)", V{"p", "a;b|c$(d)"}},
      {"", V{}},
      {"p \"unterminated arg", V{"p", "unterminated arg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(JoinCommandLine, SplitsBackIntoTheSameArguments) {
  using V = std::vector<std::string>;
  const V cases[] = {
      {"prog"},
      {"C:\\Program Files\\x.exe", "-q"},
      {"p", "a b", "", "tab\there"},
      {"p", "quote\"in", "\"", "trailing\\", "with space\\", "a\\\\\"b", "\\\\server\\share\\"},
      {"p", "a;b|c$(d)&e"},
  };
  for (const auto& argv : cases) {
    std::string line = JoinCommandLine(argv);
    EXPECT_EQ(SplitCommandLine(line), argv) << line;
  }
  // The round trip would also pass if everything were quoted, so this pins that quotes go only
  // around the argument with a space.
  EXPECT_EQ(JoinCommandLine({"p", "a", "b c"}), "p a \"b c\"");
}

// Runs the helper program beside the test binary and collects its output.
struct HelperRun {
  // Stays -1 when the spawn fails, so a caller that expects status 0 fails too.
  int exitCode = -1;
  std::string out;
};
HelperRun RunHelper(const std::vector<std::string>& args, const std::string& input = "") {
  std::vector<std::string> argv{ExecutableDir() + "/" + ZARN_PLATFORM_HELPER};
  argv.insert(argv.end(), args.begin(), args.end());
  PipedChild child;
  std::string stage;
  HelperRun run;
  int rc = SpawnPiped(argv, "", child, stage);
  EXPECT_EQ(rc, 0) << stage;
  if (rc != 0) return run;
  StopSignal stop;
  // The echo test sends 300006 bytes, more than a pipe usually holds. Writing them all before
  // reading could leave parent and child each waiting for the other.
  std::thread writer([&] { PumpToPipe(child.stdinFd, input, stop); });
  // The text is thrown away, but a child that filled an undrained stderr pipe would stall.
  std::thread errors([&] { PumpFromPipe(child.stderrFd, [](const char*, size_t) {}, stop); });
  PumpFromPipe(child.stdoutFd, [&](const char* p, size_t n) { run.out.append(p, n); }, stop);
  EXPECT_TRUE(WaitChild(child, 60000, run.exitCode));
  // Both threads use child and stop by reference, so they must end before the child is released
  // and the locals go.
  writer.join();
  errors.join();
  ReleaseChild(child);
  return run;
}

TEST(SpawnPiped, PipesCarryInputAndOutput) {
  std::string big(300000, 'x');
  big += "end \xc3\xa9";
  auto run = RunHelper({"echo"}, big);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, big);
}

TEST(SpawnPiped, ChildEndsWithTheStatusOfItsCode) {
  // A POSIX wait status keeps only the low eight bits: 1024 becomes 0, 1055 becomes 31 and 70000
  // becomes 112. Windows keeps the whole number, so the expected value comes from
  // ProcessExitStatus.
  for (int code : {0, 3, 255, 1024, 1055, 70000}) {
    EXPECT_EQ(RunHelper({"exit", std::to_string(code)}).exitCode, ProcessExitStatus(code)) << code;
  }
}

TEST(SpawnPiped, MissingProgramIsAnError) {
  PipedChild child;
  std::string stage;
  EXPECT_NE(SpawnPiped({ExecutableDir() + "/no-such-program-zarn"}, "", child, stage), 0);
  EXPECT_EQ(stage, "spawn");
  EXPECT_NE(SpawnPiped({}, "", child, stage), 0);
}

TEST(SpawnPiped, KilledChildIsReaped) {
  PipedChild child;
  std::string stage;
  ASSERT_EQ(SpawnPiped({ExecutableDir() + "/" + ZARN_PLATFORM_HELPER, "sleep"}, "", child, stage), 0);
  int code = 0;
  // A wait of zero only polls; false shows that the child was still running before the kill.
  EXPECT_FALSE(WaitChild(child, 0, code));
  KillChild(child);
  EXPECT_TRUE(WaitChild(child, 60000, code));
  // 128 + 9, the shell's number for a process ended by SIGKILL.
  EXPECT_EQ(code, 137);
  ReleaseChild(child);
}

}  // namespace
}  // namespace zarn::platform
