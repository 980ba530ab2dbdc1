/*
 * Checks requests that run in a worker thread and hand their answer to a callback in the main
 * thread. The worker does the HTTP work, queues the callback in the dispatcher and waits until the
 * main thread runs it. The test thread plays the main thread, so it has to pump the queue, or the
 * worker never ends. The remaining tests cover reuse of a thread, termination while a callback is
 * pending, and one session shared by many threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "connections/server_request_thread.h"
#include "tests/connections/server_fixture.h"

namespace zarn {
namespace {

using servertest::Connect;
using servertest::kPassword;
using servertest::NewFake;

// The test's own main-thread queue, installed while a test runs.
class serverThread : public ::testing::Test {
 protected:
  void SetUp() override { SetMainThreadDispatcher(&dispatcher_); }
  void TearDown() override { SetMainThreadDispatcher(nullptr); }

  // Runs the main-thread side until the thread is over.
  void Pump(TServerRequestThread& t) {
    // Joining without pumping would deadlock, since the worker waits for its callback to run here.
    // Yielding gives the worker time between rounds.
    while (!t.Finished()) {
      dispatcher_.Pump();
      std::this_thread::yield();
    }
  }
  size_t Pending() const { return dispatcher_.Pending(); }

  TPumpedDispatcher dispatcher_;
};

// A single argument is sent as a ready query, pairs are escaped, and an odd count drops the query.
// The thread ids show that the callback ran in the pumping thread, not in the worker.
TEST_F(serverThread, QueryFormsAndTheCallbackInTheMainThread) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  struct Row {
    TUrlArgs args;
    const char* target;
  } rows[] = {
      {{"with_version=1&x=a%20b"}, "/ping?with_version=1&x=a%20b"},
      {{"with_version", "1", "x", "a b"}, "/ping?with_version=1&x=a%20b"},
      {{"with_version", "1", "odd"}, "/ping"},
  };
  for (const auto& r : rows) {
    fake->ClearLog();
    std::thread::id calledIn;
    std::string id;
    int status = 0;
    auto t = s->ServerRequestAsync("ping", r.args, [&](const std::string& requestId, const THttpResponse& resp) {
      calledIn = std::this_thread::get_id();
      id = requestId;
      status = resp.StatusCode;
    });
    Pump(*t);
    EXPECT_EQ(calledIn, std::this_thread::get_id());
    EXPECT_EQ(id, t->RequestId());
    EXPECT_EQ(status, 200);
    ASSERT_EQ(fake->Log().size(), 1u);
    EXPECT_EQ(fake->Log()[0].target, r.target);
    EXPECT_EQ(t->Server().GetSession(), s->GetSession());
  }
}

// A request equal to the previous one returns that same thread and sends nothing new, so three
// calls leave two log entries.
TEST_F(serverThread, SameRequestGivesThePreviousThread) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  auto first = s->ServerRequestAsync("ping", {"a", "1"}, nullptr);
  EXPECT_EQ(s->ServerRequestAsync("ping", {"a", "1"}, nullptr, "GET", "", first), first);
  auto other = s->ServerRequestAsync("ping", {"a", "2"}, nullptr, "GET", "", first);
  EXPECT_NE(other, first);
  // Waiting without pumping works here because these requests have no callback and so queue
  // nothing for the main thread.
  first->WaitFor();
  other->WaitFor();
  EXPECT_EQ(first->Response().StatusCode, 200);
  EXPECT_EQ(fake->Log().size(), 2u);
}

// A failure on the client side takes the same path as an answer: the callback gets a 400 with the
// error text.
TEST_F(serverThread, UnreachableServerDeliversTheClientError) {
  auto s = TZarnServer::Create();
  s->SetZarnServerURL("https://");
  THttpResponse got;
  auto t = s->ServerRequestAsync("ping", {}, [&](const std::string&, const THttpResponse& r) { got = r; });
  Pump(*t);
  EXPECT_EQ(got.StatusCode, 400);
  EXPECT_EQ(got.Content.rfind("Http client error: ", 0), 0u);
}

TEST_F(serverThread, TerminatingOrFreeingSuppressesAPendingCallback) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  bool called = false;
  auto t = s->ServerRequestAsync("ping", {}, [&](const std::string&, const THttpResponse&) { called = true; });
  // The thread now waits for the main thread, which terminates it instead.
  while (Pending() == 0 && !t->Finished()) std::this_thread::yield();
  // Terminating releases the waiting worker without the main thread's help.
  t->Terminate();
  t->WaitFor();
  EXPECT_FALSE(called);
  // Freed from the main thread while its callback is pending: no deadlock.
  auto u = s->ServerRequestAsync("ping", {}, [&](const std::string&, const THttpResponse&) { called = true; });
  while (Pending() == 0) std::this_thread::yield();
  // Releasing the last reference must withdraw the queued callback as well as stop the worker; a
  // leftover entry would later call into a freed object.
  u.reset();
  EXPECT_EQ(Pending(), 0u);
  EXPECT_FALSE(called);
}

// A second logon changes the shared session while eight requests may still be using it. Each of
// them must still end with 200.
TEST_F(serverThread, EightThreadsAndALogonShareOneSession) {
  auto fake = NewFake();
  auto s = Connect(*fake);
  std::string error;
  ASSERT_TRUE(s->Login(zlmPassword, error, true, kPassword)) << error;
  std::atomic<int> done{0};
  std::vector<std::shared_ptr<TServerRequestThread>> threads;
  for (int i = 0; i < 8; ++i)
    threads.push_back(s->ServerRequestAsync("api/v3/global_config", {"n", i}, [&](const std::string&, const THttpResponse& r) {
      if (r.StatusCode == 200) ++done;
    }));
  ASSERT_TRUE(s->Login(zlmPassword, error, true, kPassword)) << error;
  // Pumping for one thread also delivers the callbacks of the others, so the order of this loop
  // does not matter.
  for (auto& t : threads) Pump(*t);
  EXPECT_EQ(done.load(), 8);
}

}  // namespace
}  // namespace zarn
