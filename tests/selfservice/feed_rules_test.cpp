// The feeds' records: task states, odd values, the dialog's rows.
#include "selfservice/feed_rules.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(FeedRules, InstallStatusOfTasks) {
  struct Row {
    const char* task;
    const char* status;
  } rows[] = {
      {R"({"id":1})", "PENDING"},
      {R"({"id":1,"logs":"Canceled"})", "CANCELED"},
      {R"({"id":1,"logs":"started\\ncanceled"})", "CANCELED"},  // backslash and n
      {"{\"id\":1,\"logs\":\"started\\ncanceled\"}", "PENDING"},  // a real line break
      {R"({"id":1,"logs":"cancelled\\nlater"})", "CANCELED"},
      {R"({"id":1,"start_date":""})", "PENDING"},
      {R"({"id":1,"start_date":"2026-01-01T10:00:00"})", "RUNNING"},
      {R"({"id":1,"start_date":"x","finish_date":"y","result":{"errors":[]}})", "DONE"},
      {R"({"id":1,"start_date":"x","finish_date":"y","result":{"errors":["e"]}})", "ERROR"},
      {R"({"id":1,"start_date":"x","finish_date":"y","result":"errors"})", "DONE"},
  };
  for (const auto& r : rows) EXPECT_EQ(InstallStatusOf(Json::parse(r.task)), r.status) << r.task;
}

TEST(FeedRules, OddEventsAreSkippedOrReadSafely) {
  TFeedEvent ev;
  EXPECT_FALSE(ReadFeedEvent(Json::parse(R"({"id":"abc"})"), ev));
  EXPECT_FALSE(ReadFeedEvent(Json::parse(R"({"id":1.5})"), ev));
  EXPECT_FALSE(ReadFeedEvent(Json::parse("5"), ev));
  ASSERT_TRUE(ReadFeedEvent(Json::parse(R"({"id":5,"event_type":"TASK_STATUS","data":7})"), ev));
  EXPECT_FALSE(ev.task.hasTaskId);
  EXPECT_FALSE(ev.task.Matches(Json::parse(R"({"package":"a"})")));
  ASSERT_TRUE(ReadFeedEvent(
      Json::parse(R"({"id":6,"event_type":"TASK_START","data":{"id":3,"packagenames":5,"progress":"x"}})"), ev));
  EXPECT_TRUE(ev.task.hasTaskId);
  EXPECT_EQ(ev.task.progress, 0);
  EXPECT_TRUE(ev.task.requests.empty());
  struct Row {
    const char* progress;
    int value;
  } rows[] = {{"42.9", 42}, {"-3", 0}, {"250", 100}, {"null", 0}, {"\"50\"", 0}, {"1e300", 100}};
  for (const auto& r : rows) {
    ASSERT_TRUE(ReadFeedEvent(Json::parse(std::string(R"({"id":7,"event_type":"TASK_STATUS","data":{"id":1,"progress":)") +
                                          r.progress + "}}"),
                              ev));
    EXPECT_EQ(ev.task.progress, r.value) << r.progress;
  }
}

TEST(FeedRules, PackageRequestsMatchByUuidOrName) {
  TFeedEvent ev;
  ASSERT_TRUE(ReadFeedEvent(Json::parse(R"j({"id":1,"event_type":"TASK_FINISH","data":{"id":2,
      "classname":"ZarnPackageInstall","packagenames":["{u1}", 3, "jyn-b(>=1.0)"]}})j"),
                            ev));
  EXPECT_EQ(ev.task.requests.size(), 2u);
  EXPECT_TRUE(ev.task.Matches(Json::parse(R"({"package":"x","package_uuid":"u1","version":"1"})")));
  EXPECT_TRUE(ev.task.Matches(Json::parse(R"({"package":"jyn-b","package_uuid":"u2","version":"1.2"})")));
  EXPECT_FALSE(ev.task.Matches(Json::parse(R"({"package":"jyn-b","package_uuid":"u2","version":"0.9"})")));
  EXPECT_FALSE(ev.task.Matches(Json::parse(R"({"package":"other","package_uuid":"u3"})")));
  // Keys read once answer as the entries do, whatever the uuid's kind.
  for (const char* entry :
       {R"({"package":"x","package_uuid":"u1","version":"1"})", R"({"package":"jyn-b","package_uuid":"u2","version":"1.2"})",
        R"({"package":"jyn-b","version":"1.2"})", R"({"package":"jyn-b","package_uuid":null,"version":"0.9"})",
        R"({"package":"jyn-b","package_uuid":7,"version":"1.2"})", R"({"package":"other","package_uuid":"u3"})",
        R"(["not an object"])"}) {
    auto e = std::make_shared<Json>(Json::parse(entry));
    EXPECT_EQ(ev.task.Matches(PackageKeyOf(e)), ev.task.Matches(*e)) << entry;
  }
  EXPECT_FALSE(ev.task.Matches(PackageKeyOf(nullptr)));
}

TEST(FeedRules, DialogRowsCopyAndLeaveTheFeedAsItCame) {
  Json event = Json::parse(R"({"id":12,"event_type":"TASK_STATUS","data":{"id":3,"description":"d"}})");
  Json row = EventRowOf(event);
  EXPECT_EQ(row["id"], 12);
  EXPECT_EQ(row["status_id"], 3);
  EXPECT_EQ(row["install_status"], "TASK_STATUS");
  EXPECT_EQ(row["description"], "d");
  EXPECT_EQ(event["data"]["id"], 3);  // the event keeps its task id
  Json printRow = EventRowOf(Json::parse(R"({"id":13,"event_type":"PRINT","data":"hello"})"));
  EXPECT_EQ(printRow, Json::parse(R"({"id":13,"install_status":"PRINT"})"));

  Json task = Json::parse(R"({"id":4,"classname":"c","logs":"secret logs","extra":1})");
  Json taskRow = TaskRowOf(task, "PENDING");
  EXPECT_EQ(taskRow.size(), 15u);
  EXPECT_EQ(taskRow["install_status"], "PENDING");
  EXPECT_TRUE(taskRow["finish_date"].is_null());
  EXPECT_FALSE(taskRow.contains("logs"));
  EXPECT_FALSE(taskRow.contains("extra"));
  // The same row from a task handed over, in the same order.
  Json moved = TaskRowOf(Json(task), "PENDING");
  EXPECT_EQ(moved.dump(), taskRow.dump());
  const Json notObject = "x";
  EXPECT_EQ(TaskRowOf(Json(notObject), "DONE").dump(), TaskRowOf(notObject, "DONE").dump());
}

}  // namespace
}  // namespace zarn
