/*
 * Runs real child processes through RunProcessPiped and checks what comes back: output, error
 * text, exit codes and exceptions. Large inputs and early exits exercise the exchange over the
 * pipes, where a deadlock or a leak would show. Cancel, time-out and callback errors must end the
 * child as well as reach the caller. The last test swaps the program's clock for a fake one, so an
 * hour's time-out can be tested at once.
 */
#include "core/run_process.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/test_support.h"

namespace zarn {
namespace {

// The count includes ".", ".." and the descriptor opened for the listing itself. That surplus is
// the same in each call, so only differences between two counts mean anything.
int OpenFdCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

int ThreadCount() {
  std::string status = test::ReadFile("/proc/self/status");
  auto pos = status.find("Threads:");
  // Eight is the length of "Threads:"; atoi skips the blank space after it.
  return pos == std::string::npos ? -1 : std::atoi(status.c_str() + pos + 8);
}

TEST(RunProcessPiped, MetacharactersStayData) {
  test::TempDir t;
  // No shell parses the command, so ";" and "touch" are plain arguments of echo and no file may
  // appear.
  std::string cmd = "/bin/echo a; touch " + t.path() + "/pwned";
  EXPECT_EQ(RunProcessPiped(cmd), "a; touch " + t.path() + "/pwned\n");
  EXPECT_FALSE(test::FileExists(t / "pwned"));
  EXPECT_EQ(RunProcessPiped("echo \"$HOME\" `id` $(id) | x > y"), "$HOME `id` $(id) | x > y\n");
}

TEST(RunProcessPiped, ExitCodeRaisesWithErrorText) {
  try {
    RunProcessPiped("sh -c \"echo boom >&2; exit 5\"");
    FAIL();
  } catch (const EOSError& e) {
    // The exit code is looked up as a system error number, which gives the text for 5, and the
    // child's error output follows it.
    EXPECT_STREQ(e.what(), "System error, (OS Code 5):\r\nInput/output error : boom");
    EXPECT_EQ(e.Code(), 5);
  }
  // A code without a system message gives the error text alone; signals count 128 + N.
  try {
    RunProcessPiped("sh -c \"echo gone >&2; kill -9 $$\"");
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code(), 137);
    EXPECT_STREQ(e.what(), "System error, (OS Code 137):\r\ngone");
  }
}

TEST(RunProcessPiped, ErrorStreamAloneIsNoError) {
  std::string err;
  TRunProcessOptions opt;
  opt.errorOutput = &err;
  EXPECT_EQ(RunProcessPiped("sh -c \"echo warn >&2\"", "", opt), "");
  EXPECT_EQ(err, "warn\n");
}

TEST(RunProcessPiped, InputOutputAndWorkingDir) {
  std::string big(20 << 20, 'z');
  // Scatters marker letters at a stride that does not line up with 4096-byte blocks, so a lost or
  // shifted block changes the comparison.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 23);
  big += "end";
  // Input and output both larger than a pipe, the output past the sizes where its
  // buffer is reserved and backed ahead: no deadlock, nothing lost or moved.
  EXPECT_EQ(RunProcessPiped("cat", big), big);
  test::TempDir t;
  TRunProcessOptions opt;
  opt.workingDir = t.path();
  EXPECT_EQ(RunProcessPiped("pwd", "", opt), t.path() + "\n");
  // printf repeats its format for each argument. The empty quoted argument must survive the
  // splitting, which gives the final bare "|".
  EXPECT_EQ(RunProcessPiped("printf \"%s|\" \"a b\" c\\\"d \"\"", "", {}), "a b|c\"d||");
}

TEST(RunProcessPiped, StartFailures) {
  try {
    RunProcessPiped("/nonexistent/program arg");
    FAIL();
  } catch (const EOSError& e) {
    EXPECT_EQ(e.Code(), 2);
    EXPECT_STREQ(e.what(), "System error, (OS Code 2):\r\nNo such file or directory");
  }
  TRunProcessOptions opt;
  opt.user = "someone";
  opt.password = "secret";
  try {
    RunProcessPiped("true", "", opt);
    FAIL();
  } catch (const EOSError& e) {
    // Running as another user is refused with code 50 before anything is returned.
    EXPECT_EQ(e.Code(), 50);
  }
}

TEST(RunProcessPiped, CancelTimeoutAndCallbackErrorEndTheChild) {
  TRunProcessOptions cancel;
  int seenPid = 0;
  cancel.onCancel = [&](int pid) {
    seenPid = pid;
    return true;
  };
  try {
    RunProcessPiped("sleep 30", "", cancel);
    FAIL();
  } catch (const ERunProcessAborted& e) {
    EXPECT_STREQ(e.what(), "Canceled by user: sleep 30");
    EXPECT_EQ(e.ExitCode(), 1223);
    EXPECT_STREQ(ExceptionClassName(e), "Exception");
  }
  ASSERT_GT(seenPid, 0);
  // Signal 0 sends nothing and only asks whether the process exists. An ended child that was not
  // reaped would still be found.
  EXPECT_NE(kill(seenPid, 0), 0);  // ended and reaped

  TRunProcessOptions timeout;
  timeout.timeoutMs = 150;
  try {
    RunProcessPiped("sleep 30", "", timeout);
    FAIL();
  } catch (const ERunProcessAborted& e) {
    EXPECT_STREQ(e.what(), "Timeout running sleep 30");
  }

  TRunProcessOptions failing;
  // sleep prints nothing, so this also needs the callback to be called while there is no output.
  // Its exception must reach the caller with its type intact.
  failing.onOutput = [](const std::string&) { throw EConvertError("callback failed"); };
  EXPECT_THROW(RunProcessPiped("sleep 30", "", failing), EConvertError);
}

TEST(RunProcessPiped, OutputCallbackSeesGrowingSnapshots) {
  std::vector<std::string> seen;
  TRunProcessOptions opt;
  opt.onOutput = [&](const std::string& s) { seen.push_back(s); };
  // The pause lets a callback run while only the first line has arrived.
  std::string out = RunProcessPiped("sh -c \"echo one; sleep 0.3; echo two\"", "", opt);
  EXPECT_EQ(out, "one\ntwo\n");
  ASSERT_FALSE(seen.empty());
  bool sawPartial = false;
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i] == "one\n") sawPartial = true;
    if (i > 0) {
      // Each snapshot holds the whole output so far, so the one before it must be its prefix.
      EXPECT_EQ(seen[i].compare(0, seen[i - 1].size(), seen[i - 1]), 0);
    }
  }
  EXPECT_TRUE(sawPartial);
  EXPECT_EQ(seen.back(), out);
}

// The last call sees every byte of a child that fails.
TEST(RunProcessPiped, LastOutputCallbackHoldsAllOutput) {
  std::string last;
  TRunProcessOptions opt;
  opt.onOutput = [&](const std::string& s) { last = s; };
  EXPECT_THROW(RunProcessPiped("sh -c \"head -c 300000 /dev/zero; exit 3\"", "", opt), EOSError);
  EXPECT_EQ(last, std::string(300000, '\0'));
}

// The child stops reading at once: the writer meets EPIPE, nothing dies of SIGPIPE,
// and repeated runs leak no descriptors or threads.
TEST(RunProcessPiped, ChildClosingItsInputLeaksNothing) {
  std::string input(100 << 20, 'q');
  EXPECT_EQ(RunProcessPiped("head -c1", input), "q");
  // Counted after a first run, so anything set up once and kept is not mistaken for a leak.
  int fds = OpenFdCount(), threads = ThreadCount();
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(RunProcessPiped("head -c1", input), "q");
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(ThreadCount(), threads);
}

}  // namespace
}  // namespace zarn

#include "platform/clock.h"

namespace zarn {
namespace {

// The time-out is measured on the program's clock: an hour passes in one slice.
TEST(RunProcessPiped, TimeoutFollowsTheClock) {
  platform::FakeClock clock;
  platform::SetClock(&clock);
  TRunProcessOptions opt;  // the default hour
  // One millisecond more than an hour, so the limit is passed after the first callback.
  opt.onOutput = [&](const std::string&) { clock.Advance(3600001); };
  try {
    RunProcessPiped("sleep 30", "", opt);
    // FAIL would return here and skip the reset of the clock below.
    ADD_FAILURE();
  } catch (const ERunProcessAborted& e) {
    EXPECT_STREQ(e.what(), "Timeout running sleep 30");
    EXPECT_EQ(e.ExitCode(), kRunProcessAbortCode);
  }
  // The fake clock lives on this function's stack, so the program must stop using it before the
  // function returns.
  platform::SetClock(nullptr);
}

}  // namespace
}  // namespace zarn
