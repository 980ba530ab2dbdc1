/*
 * Drives the background thread that long-polls the local agent service, against a fake service on
 * loopback, and checks what it requests and what it tells its owner. The thread's requests end up
 * in the fake's log, while its notifications pass through a dispatcher to a callback that copies
 * them into a list. Notifications wait until the test thread runs them, so the waiting helpers
 * pump the queue as they wait. The usual order is to set a token, start, wait for a number of
 * requests or notifications, check them and abort. The last tests use the dispatcher alone, with a
 * plain worker thread.
 */
#include <gtest/gtest.h>

#include "connections/uZARNPollThreads.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <functional>
#include <string>
#include <vector>

#include "connections/local_service.h"
#include "connections/main_thread_dispatcher.h"
#include "core/zarn_settings.h"
#include "tests/connections/localservice_fixture.h"
#include "tests/fakes/fake_agent_service.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using fakes::AgentJson;
using fakes::FakeAgentService;
using fakes::FakeFault;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What the owner saw at each notification, copied in its own thread.
struct Seen {
  bool connected;
  // Empty after a failed poll, and also after an answer that is not JSON; in that second case
  // connected is still true.
  std::optional<Json> result;
  std::string status;
  // For the event feed: -1 until an answer has been read, 0 once the feed has shown itself empty,
  // then the id of the newest event read.
  int32_t lastId;
};

class PollThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings.UsePort(fake.Port());
    token = GetLocalServiceToken();
  }

  // Passing -1 as the HTTP time-out lets the thread derive it from pollMs and the settings. The
  // callback appends to seen while the test thread pumps, so that list needs no lock. The thread
  // must be gone before the fixture, whose this pointer and dispatcher it holds; a unique_ptr
  // local to the test body ensures that.
  std::unique_ptr<TPollZarnserviceThread> NewThread(const std::string& path, int64_t pollMs = 30000,
                                                    TPollZarnserviceThread::TGetTokenEvent onGetToken = {}) {
    auto t = std::make_unique<TPollZarnserviceThread>(
        path, std::move(onGetToken), pollMs, -1,
        [this](TPollZarnserviceThread& sender) {
          seen.push_back({sender.Connected(), sender.LastResult(), sender.StatusText(), sender.LastReadEventId()});
        },
        &dispatcher);
    return t;
  }

  // Pumps the owner's queue until pred holds; false after a generous limit.
  bool PumpUntil(const std::function<bool()>& pred, int limitMs = 15000) {
    // The condition is tested before the clock, so one that already holds succeeds without
    // pumping. Sleeping instead of pumping would leave notifications undelivered.
    auto end = steady_clock::now() + milliseconds(limitMs);
    while (!pred()) {
      if (steady_clock::now() > end) return false;
      dispatcher.Pump(20);
    }
    return true;
  }

  // A request counts once the fake has logged it, answered or not, so a count of two can mean one
  // answer handled and one long poll still open.
  bool LoggedUntil(const std::function<bool(const std::vector<fakes::FakeRequest>&)>& pred, int limitMs = 15000) {
    return PumpUntil([&] { return pred(fake.LogOf("events.json")); }, limitMs);
  }

  // The order of these members matters: settings creates the public directory inside dir, and the
  // fake then takes it for its TLS files. Destruction runs backwards, so the fake is gone before
  // the old settings return, and dir goes last.
  test::TempDir dir;
  test::LocalServiceSettings settings{dir / "public"};
  FakeAgentService fake{fakes::FakeAgentOptions::Tls(dir / "public")};
  TPumpedDispatcher dispatcher;
  std::string token;
  std::vector<Seen> seen;
};

TEST_F(PollThreadTest, TimeOutsOfTheConstructor) {
  ZarnSettings().ZarnservicePollTimeout = 50;
  ZarnSettings().ZarnserviceTimeout = 10;
  // A value of -1 falls back to the setting, in seconds: 50 becomes 50000 ms and 10 becomes 10000
  // ms. The HTTP time-out is then raised to at least the poll time-out plus 1000 ms, or the client
  // would give up before the service ends an idle poll. So 20000 becomes 31000 beside a 30000
  // poll, 40000 stays, and 10000 stays beside a 1000 poll.
  struct Case {
    int64_t poll, http, wantPoll, wantHttp;
  } cases[] = {{30000, 20000, 30000, 31000}, {30000, 40000, 30000, 40000}, {-1, -1, 50000, 51000}, {1000, -1, 1000, 10000}};
  for (const auto& c : cases) {
    TPollZarnserviceThread t("events.json", {}, c.poll, c.http, {}, &dispatcher);
    EXPECT_EQ(t.PollTimeoutMS(), c.wantPoll);
    EXPECT_EQ(t.HttpTimeoutMS(), c.wantHttp);
    EXPECT_TRUE(t.Suspended());
    EXPECT_EQ(t.LastReadEventId(), -1);
  }
}

TEST_F(PollThreadTest, FirstAsksForTheLatestEventThenLongPollsAfterIt) {
  for (int i = 0; i < 7; ++i) fake.PushEvent("PRINT", "line " + std::to_string(i));
  auto t = NewThread("events.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));
  auto log = fake.LogOf("events.json");
  EXPECT_EQ(log[0].path, "/events.json?max_events_count=1");
  EXPECT_EQ(log[1].path, "/events.json?last_read_event_id=7&timeout=30000");
  EXPECT_EQ(log[1].Header("Authorization"), "Bearer " + token);
  // One notification for two logged requests: nothing is newer than id 7, so the service holds the
  // second poll open.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].connected);
  EXPECT_EQ(seen[0].lastId, 7);
  EXPECT_EQ((*seen[0].result)[0]["data"], "line 6");

  // A pushed event ends the long poll and comes next.
  fake.PushEvent("PRINT", "line 7");
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 2; }));
  EXPECT_EQ(seen[1].lastId, 8);
  EXPECT_EQ((*seen[1].result)[0]["data"], "line 7");
  t->Abort();
  t->WaitFor();
  EXPECT_TRUE(t->Finished());
}

TEST_F(PollThreadTest, ScriptedInstallIsFollowedFromEventToEvent) {
  // Until it has seen an id the thread asks only for the latest event.
  fake.PushEvent("PRINT", "ready");
  auto t = NewThread("events.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  // The task is held back until its id has been read from the reply, as the check below picks out
  // events by that id. The wait before this matters too: the first poll asks for a single event,
  // and starting the task earlier could let it skip some.
  fake.SetAutoRun(false);
  auto reply = ZARNLocalGetSO("install.json?notify_user=1&package=tis-firefox", token);
  ASSERT_TRUE(reply);
  ASSERT_EQ((*reply)["tasks"].size(), 1u);
  int taskId = (*reply)["tasks"][0]["id"].get<int>();
  EXPECT_EQ((*reply)["msg"], "Task added to queue");
  fake.SetAutoRun(true);

  std::vector<std::string> kinds;
  ASSERT_TRUE(PumpUntil([&] {
    // Rebuilt from the whole of seen at each check, because the events may arrive in one answer or
    // be spread over several. Without the clear, earlier ones would be counted twice.
    kinds.clear();
    for (const auto& s : seen)
      if (s.result && s.result->is_array())
        for (const auto& ev : *s.result)
          if (ev["data"].is_object() && ev["data"]["id"] == taskId) kinds.push_back(ev["event_type"].get<std::string>());
    return !kinds.empty() && kinds.back() == "TASK_FINISH";
  }));
  EXPECT_EQ(kinds, (std::vector<std::string>{"TASK_START", "TASK_PROGRESS", "TASK_STATUS", "TASK_FINISH"}));
  EXPECT_EQ(seen.back().lastId, fake.LastEventId());
  t->Abort();
}

TEST_F(PollThreadTest, ServerErrorNotifiesOnceThenStartsAgainWithAFreshToken) {
  fake.PushEvent("PRINT", "x");
  // The fault hits one request, so the first poll fails and the second succeeds.
  fake.FailNext("events.json", FakeFault::Status500);
  auto t = NewThread("events.json");  // no token: the thread asks for one
  t->Start();
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));
  auto log = fake.LogOf("events.json");
  auto times = fake.LogTimes();
  auto all = fake.Log();
  EXPECT_EQ(log[0].path, "/events.json?max_events_count=1");
  EXPECT_EQ(log[1].path, "/events.json?max_events_count=1");
  ASSERT_GE(seen.size(), 1u);
  // The second answer may or may not have been delivered by the time its request shows in the log,
  // so both counts are accepted.
  EXPECT_TRUE(seen.size() == 1 || seen[1].connected);
  EXPECT_FALSE(seen[0].connected);
  EXPECT_FALSE(seen[0].result);
  EXPECT_EQ(seen[0].status.rfind("EHTTPException Server Error 500", 0), 0u) << seen[0].status;
  EXPECT_EQ(seen[0].lastId, -1);

  // localtoken, failing poll, localtoken again, next poll: the pause lies
  // between the failure and the next token request.
  std::vector<size_t> tokenAt, pollAt;
  // Stops at the second poll, so that later traffic cannot change the count of token requests. The
  // indexes serve for both the log and its times.
  for (size_t i = 0; i < all.size() && pollAt.size() < 2; ++i) {
    if (all[i].path == "/localtoken") tokenAt.push_back(i);
    if (all[i].path.rfind("/events.json", 0) == 0) pollAt.push_back(i);
  }
  ASSERT_EQ(pollAt.size(), 2u);
  // One exchange by SetUp, one before each poll.
  ASSERT_EQ(tokenAt.size(), 3u);
  EXPECT_LT(tokenAt[1], pollAt[0]);
  EXPECT_GT(tokenAt[2], pollAt[0]);
  EXPECT_LT(tokenAt[2], pollAt[1]);
  // The thread waits before it starts again. Measured from the arrival of the failed poll to the
  // next token request, at least 3150 ms must pass.
  EXPECT_GE(times[tokenAt[2]] - times[pollAt[0]], milliseconds(3150));
  t->Abort();
}

TEST_F(PollThreadTest, ErrorAsksTheOwnerCallbackForTheToken) {
  fake.FailNext("events.json", FakeFault::Status500);
  std::atomic<int> asked{0};  // counted by the poll thread
  auto t = NewThread("events.json", 30000, [&] {
    ++asked;
    return token;
  });
  t->Start();
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));
  // Once before each of the two polls: the error makes the thread drop the token it had and ask
  // again. With a callback in place it does not go to the service for one.
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(fake.LogOf("localtoken").size(), 1u);  // only SetUp's
  t->Abort();
}

// Keeps every call it is given and never runs it: an owner busy elsewhere.
class HoldingDispatcher : public IMainThreadDispatcher {
 public:
  int Posted() {
    std::lock_guard g(lock_);
    return static_cast<int>(held_.size());
  }
  // Runs the calls in the test's thread and keeps them in the list, so Posted still counts them
  // afterwards. The lock is held meanwhile, so a call run here must not post to this dispatcher in
  // turn.
  void RunHeld() {
    std::lock_guard g(lock_);
    for (auto& c : held_) c->Run();
  }

 protected:
  bool InOwnerThread() const override { return false; }
  void Post(std::shared_ptr<TSyncCall> call) override {
    std::lock_guard g(lock_);
    held_.push_back(std::move(call));
  }

 private:
  std::mutex lock_;
  std::vector<std::shared_ptr<TSyncCall>> held_;
};

TEST_F(PollThreadTest, AbortWithANotificationPendingLetsTheOwnerJoin) {
  // Declared before the thread, like the flag, so that both outlive it: the thread holds a pointer
  // to one and its callback a reference to the other.
  HoldingDispatcher holding;
  bool notified = false;
  TPollZarnserviceThread t("events.json", {}, 30000, -1, [&](TPollZarnserviceThread&) { notified = true; }, &holding);
  t.SetToken(token);
  t.Start();
  auto end = steady_clock::now() + milliseconds(15000);
  while (holding.Posted() == 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(holding.Posted(), 1);
  auto start = steady_clock::now();
  t.Abort();
  // The thread has handed over a call that nobody runs. Unless Abort withdraws that call, this
  // join could wait for good.
  t.WaitFor();
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  holding.RunHeld();  // too late: dropped
  EXPECT_FALSE(notified);
}

// Stop ends the thread but keeps the notification already handed over: the
// owner's last pump still sees it.
TEST_F(PollThreadTest, StopLetsTheNotificationHandedOverRun) {
  HoldingDispatcher holding;
  bool notified = false;
  TPollZarnserviceThread t("events.json", {}, 30000, -1, [&](TPollZarnserviceThread&) { notified = true; }, &holding);
  t.SetToken(token);
  t.Start();
  auto end = steady_clock::now() + milliseconds(15000);
  while (holding.Posted() == 0 && steady_clock::now() < end) std::this_thread::sleep_for(milliseconds(5));
  ASSERT_EQ(holding.Posted(), 1);
  // Unlike Abort, Stop leaves the pending call valid. The order is stop, run the call, then join.
  t.Stop();
  holding.RunHeld();
  EXPECT_TRUE(notified);
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  // Still the one call from before: the thread posted nothing more after Stop.
  EXPECT_EQ(holding.Posted(), 1);
}

TEST_F(PollThreadTest, AbortCutsTheLongPollInFlight) {
  auto t = NewThread("events.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));  // in the 30 s poll now
  auto start = steady_clock::now();
  t->Abort();
  t->WaitFor();
  EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
  // No error reached the owner.
  dispatcher.Pump();
  // A request cut by Abort must not be reported as a lost connection.
  for (const auto& s : seen) EXPECT_TRUE(s.connected);
}

TEST_F(PollThreadTest, NewTokenCutsTheRequestAndIsUsedNext) {
  std::string second = GetLocalServiceToken();
  auto t = NewThread("events.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));
  t->SetToken(second);
  // The wait gives up after 15 s while the poll lasts 30 s, so a third request in time shows that
  // SetToken cut the second one.
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 3; }));
  EXPECT_EQ(fake.LogOf("events.json")[2].Header("Authorization"), "Bearer " + second);
  t->Abort();
}

// Two events landing between the first polls of a service that had none: both
// reach the owner (an error followed by the next task's start must not hide the error).
TEST_F(PollThreadTest, EventsOfAServiceThatHadNoneAreAllDelivered) {
  auto t = NewThread("events.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  EXPECT_EQ(seen[0].result, Json::array());
  // Not -1: an empty feed counts as read up to 0, so the next poll asks for what follows 0. Asking
  // again for the latest single event would return TASK_START and lose TASK_ERROR.
  EXPECT_EQ(seen[0].lastId, 0);
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));
  fake.PushEvent("TASK_ERROR", "boom");
  fake.PushEvent("TASK_START", "next");
  std::vector<std::string> kinds;
  ASSERT_TRUE(PumpUntil([&] {
    kinds.clear();
    for (const auto& s : seen)
      if (s.result && s.result->is_array())
        for (const auto& ev : *s.result) kinds.push_back(ev["event_type"].get<std::string>());
    return kinds.size() >= 2;
  }));
  EXPECT_EQ(kinds, (std::vector<std::string>{"TASK_ERROR", "TASK_START"}));
  auto log = fake.LogOf("events.json");
  EXPECT_EQ(log[0].path, "/events.json?max_events_count=1");
  EXPECT_EQ(log[1].path, "/events.json?last_read_event_id=0&timeout=30000");
  t->Abort();
  t->WaitFor();
}

TEST_F(PollThreadTest, HostileFeedLeavesTheLastIdAlone) {
  // One answer per poll. Id 3 is taken; text, 1e20, 2.5, 4294967296 (2^32, too large for int32_t),
  // missing ids and broken JSON leave it at 3. So does an empty list, which gives 0 only when no
  // id is known yet. The last answer is an object whose last_event_id moves it to 9.
  fake.SetFeedAnswers("events.json", {R"([{"id":3}])", R"([{"id":"abc"}])", R"([{"id":1e20}])", R"([{"id":2.5}])",
                                      R"([{"id":4294967296}])", R"([{}])", R"([5])", R"({"running":null})",
                                      "[{\"id\":", R"([])", R"({"last_event_id":9})"});
  auto t = NewThread("events.json", 50);
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return seen.size() >= 11; }));
  t->Abort();
  std::vector<int32_t> ids;
  for (size_t i = 0; i < 11; ++i) ids.push_back(seen[i].lastId);
  EXPECT_EQ(ids, (std::vector<int32_t>{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 9}));
  // An answer that cannot be used is still an answer, so the connection counts as up.
  for (const auto& s : seen) EXPECT_TRUE(s.connected);
  EXPECT_FALSE(seen[8].result);  // not JSON
}

TEST_F(PollThreadTest, RequestTimeOutOfTheLongPollIsNoError) {
  fake.SetPollTimeoutStatus(408);
  fake.PushEvent("PRINT", "x");
  auto t = NewThread("events.json", 100);
  t->SetToken(token);
  t->Start();
  // The first answer and then three polls of 100 ms. A status taken as an error would add a
  // notification and drop the token; both are ruled out below.
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 4; }));
  t->Abort();
  t->WaitFor();
  dispatcher.Pump();
  ASSERT_EQ(seen.size(), 1u);  // only the first answer
  EXPECT_TRUE(seen[0].connected);
  for (const auto& r : fake.LogOf("events.json")) EXPECT_EQ(r.Header("Authorization"), "Bearer " + token);
}

TEST_F(PollThreadTest, ServiceGoingAwayAndComingBack) {
  auto t = NewThread("tasks.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(PumpUntil([&] { return !seen.empty(); }));
  EXPECT_TRUE(seen[0].connected);
  EXPECT_TRUE((*seen[0].result).contains("running"));
  fake.Stop();
  ASSERT_TRUE(PumpUntil([&] { return !seen.back().connected; }));
  // The port in the settings is not set again, so the fake has to come back on the one it had.
  fake.Restart();
  ASSERT_TRUE(PumpUntil([&] { return seen.back().connected; }));
  EXPECT_TRUE((*seen.back().result).contains("pending"));
  t->Abort();
}

TEST_F(PollThreadTest, DestroyingAStartedThreadEndsIt) {
  auto t = NewThread("events.json");
  t->SetToken(token);
  t->Start();
  ASSERT_TRUE(LoggedUntil([](const auto& log) { return log.size() >= 2; }));
  t.reset();  // aborts and joins
  SUCCEED();
}

TEST(MainThreadDispatcher, RunsInTheOwnerThreadAndRaisesThere) {
  TPumpedDispatcher d;
  TSyncCancel cancel;
  std::thread::id ranIn;
  bool ok = false;
  std::string error;
  std::atomic<bool> over{false};
  // Synchronize blocks the worker until the owner has run the call, so this thread has to pump
  // before it joins. What the call throws in the owner's thread comes out of Synchronize in the
  // worker, which stores the text.
  std::thread worker([&] {
    ok = d.Synchronize(cancel, [&] { ranIn = std::this_thread::get_id(); });
    try {
      d.Synchronize(cancel, [] { throw Exception("boom"); });
    } catch (const Exception& e) {
      error = e.what();
    }
    over = true;
  });
  while (!over) d.Pump(10);
  worker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(ranIn, std::this_thread::get_id());
  EXPECT_EQ(error, "boom");
}

TEST(MainThreadDispatcher, CancelReleasesAWaitingWorkerWithoutRunning) {
  TPumpedDispatcher d;
  TSyncCancel cancel;
  std::atomic<bool> ran{false}, returned{false};
  // Starts as true, so that a false at the end must come from Synchronize.
  bool result = true;
  std::thread worker([&] {
    result = d.Synchronize(cancel, [&] { ran = true; });
    returned = true;
  });
  while (!returned) {
    std::this_thread::sleep_for(milliseconds(10));
    // Repeated until the worker is back, whether it was already waiting at the first Cancel or had
    // not yet entered Synchronize.
    cancel.Cancel();
  }
  worker.join();
  d.Pump();
  EXPECT_FALSE(result);
  EXPECT_FALSE(ran);
  // A cancelled TSyncCancel stays cancelled: even the owner's own call is refused and not run.
  EXPECT_FALSE(d.Synchronize(cancel, [&] { ran = true; }));
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace zarn
