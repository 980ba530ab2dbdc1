// The feeds' records: task states, odd values, the dialog's rows.
#include "selfservice/feed_rules.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

// The raw strings hold two backslashes, which JSON reads as one, so these logs contain a literal
// backslash and n. A cancel word counts in either case and with either spelling, but only as a
// whole piece between such separators: "canceled twice" does not count, nor does a word after a
// real line break. An empty start_date is the same as none. Once finished, a task is in error only
// if its result has a non-empty errors list.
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
      {R"({"id":1,"logs":"later\\nCANCELLED"})", "CANCELED"},
      {R"({"id":1,"logs":"canceled twice"})", "PENDING"},
      {R"({"id":1,"start_date":""})", "PENDING"},
      {R"({"id":1,"start_date":"2026-01-01T10:00:00"})", "RUNNING"},
      {R"({"id":1,"start_date":"x","finish_date":"y","result":{"errors":[]}})", "DONE"},
      {R"({"id":1,"start_date":"x","finish_date":"y","result":{"errors":["e"]}})", "ERROR"},
      {R"({"id":1,"start_date":"x","finish_date":"y","result":"errors"})", "DONE"},
  };
  for (const auto& r : rows) EXPECT_EQ(InstallStatusOf(Json::parse(r.task)), r.status) << r.task;
}

TEST(FeedRules, OddEventsAreSkippedOrReadSafely) {
  // The same event object is reused throughout, so each successful read must overwrite what the
  // one before it left.
  TFeedEvent ev;
  // An event needs a whole number as its id: text, a fraction or a record that is not an object is
  // refused.
  EXPECT_FALSE(ReadFeedEvent(Json::parse(R"({"id":"abc"})"), ev));
  EXPECT_FALSE(ReadFeedEvent(Json::parse(R"({"id":1.5})"), ev));
  EXPECT_FALSE(ReadFeedEvent(Json::parse("5"), ev));
  // Data of the wrong kind does not refuse the event. It is read without a task id and then
  // matches no package.
  ASSERT_TRUE(ReadFeedEvent(Json::parse(R"({"id":5,"event_type":"TASK_STATUS","data":7})"), ev));
  EXPECT_FALSE(ev.task.hasTaskId);
  EXPECT_FALSE(ev.task.Matches(Json::parse(R"({"package":"a"})")));
  ASSERT_TRUE(ReadFeedEvent(
      Json::parse(R"({"id":6,"event_type":"TASK_START","data":{"id":3,"packagenames":5,"progress":"x"}})"), ev));
  EXPECT_TRUE(ev.task.hasTaskId);
  EXPECT_EQ(ev.task.progress, 0);
  EXPECT_TRUE(ev.task.requests.empty());
  // Progress is cut to a whole number and held within 0 to 100, so 42.9 gives 42 and 250 gives
  // 100. The null row follows the 250 row and must give 0, not the 100 left in ev. A cast of 1e300
  // to int would be undefined, so the limit has to be applied before the conversion.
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
  // The raw string uses the delimiter j because the version condition ends in a parenthesis and a
  // quote, which would close a plain one.
  ASSERT_TRUE(ReadFeedEvent(Json::parse(R"j({"id":1,"event_type":"TASK_FINISH","data":{"id":2,
      "classname":"ZarnPackageInstall","packagenames":["{u1}", 3, "jyn-b(>=1.0)"]}})j"),
                            ev));
  // Of the three names the number 3 is dropped, which leaves one uuid request and one name
  // request.
  EXPECT_EQ(ev.task.requests.size(), 2u);
  // A name in braces is a uuid, and it matches whatever the package is called.
  EXPECT_TRUE(ev.task.Matches(Json::parse(R"({"package":"x","package_uuid":"u1","version":"1"})")));
  EXPECT_TRUE(ev.task.Matches(Json::parse(R"({"package":"jyn-b","package_uuid":"u2","version":"1.2"})")));
  // The name fits but 0.9 does not satisfy >=1.0, and u2 is not the requested uuid, so neither way
  // matches.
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

// Compares the index with a plain scan over the same keys, so the two ways of matching cannot
// drift apart. The keys include shared uuids, missing, null and numeric uuids, an entry that is
// not an object and a null entry.
TEST(FeedRules, TheKeyIndexFindsWhatEveryKeyWouldMatch) {
  std::vector<TPackageKey> keys;
  for (const char* entry :
       {R"({"package":"a","package_uuid":"u1","version":"1"})", R"({"package":"b","package_uuid":"u2","version":"1"})",
        R"({"package":"a","version":"2"})", R"({"package":"b","package_uuid":null,"version":"2"})",
        R"({"package":"a","package_uuid":7,"version":"3"})", R"({"package":"c","package_uuid":"u1","version":"4"})",
        R"(["not an object"])"})
    keys.push_back(PackageKeyOf(std::make_shared<Json>(Json::parse(entry))));
  keys.push_back(PackageKeyOf(nullptr));
  // The pointers are taken only after the last push_back, since a growing vector would move the
  // keys and leave them dangling.
  std::vector<const TPackageKey*> pointers;
  for (const TPackageKey& k : keys) pointers.push_back(&k);
  const TPackageKeyIndex index(pointers);
  for (const char* names : {R"(["{u1}"])", R"(["{u2}","{u1}"])", R"(["{u9}"])", R"(["a"])", R"j(["{u2}","b(>=2)"])j",
                            R"(["{}"])", "[]", "5"}) {
    TFeedEvent ev;
    ASSERT_TRUE(ReadFeedEvent(
        Json::parse(std::string(R"({"id":1,"event_type":"TASK_START","data":{"id":2,"packagenames":)") + names + "}}"),
        ev));
    std::vector<uint32_t> every, found;
    // The scan yields positions in ascending order, each once. For ["{u2}","{u1}"] that is 0, 1,
    // 5, so the index may not answer in the order of the requests. For ["{u2}","b(>=2)"] key 1 is
    // found by its uuid although its version 1 fails the condition.
    for (uint32_t i = 0; i < keys.size(); ++i)
      if (ev.task.Matches(keys[i])) every.push_back(i);
    index.Matching(ev.task, found);
    EXPECT_EQ(found, every) << names;
  }
}

TEST(FeedRules, DialogRowsCopyAndLeaveTheFeedAsItCame) {
  Json event = Json::parse(R"({"id":12,"event_type":"TASK_STATUS","data":{"id":3,"description":"d"}})");
  // The row keeps the event's own id and moves the task's id to status_id, so the two cannot
  // collide. The event type becomes the install status.
  Json row = EventRowOf(event);
  EXPECT_EQ(row["id"], 12);
  EXPECT_EQ(row["status_id"], 3);
  EXPECT_EQ(row["install_status"], "TASK_STATUS");
  EXPECT_EQ(row["description"], "d");
  EXPECT_EQ(event["data"]["id"], 3);  // the event keeps its task id
  // Data that is not an object adds nothing to the row.
  Json printRow = EventRowOf(Json::parse(R"({"id":13,"event_type":"PRINT","data":"hello"})"));
  EXPECT_EQ(printRow, Json::parse(R"({"id":13,"install_status":"PRINT"})"));

  Json task = Json::parse(R"({"id":4,"classname":"c","logs":"secret logs","extra":1})");
  Json taskRow = TaskRowOf(task, "PENDING");
  // The task has four fields, but the row has its fixed set of 15: missing ones are null, and
  // fields outside the set, such as logs, are left out.
  EXPECT_EQ(taskRow.size(), 15u);
  EXPECT_EQ(taskRow["install_status"], "PENDING");
  EXPECT_TRUE(taskRow["finish_date"].is_null());
  EXPECT_FALSE(taskRow.contains("logs"));
  EXPECT_FALSE(taskRow.contains("extra"));
  // The same row from a task handed over, in the same order.
  Json moved = TaskRowOf(Json(task), "PENDING");
  // The dumps are compared as text, so the order of the fields counts too.
  EXPECT_EQ(moved.dump(), taskRow.dump());
  // A value that is not an object must give the same row whether it is copied or handed over.
  const Json notObject = "x";
  EXPECT_EQ(TaskRowOf(Json(notObject), "DONE").dump(), TaskRowOf(notObject, "DONE").dump());
}

TEST(FeedRules, EachFieldOfATaskReachesItsPlaceInTheRow) {
  // Every field, in another order, beside names one letter off and the fields
  // the row leaves out.
  Json task = Json::parse(R"({"start_not_after":15,"start_not_before":14,"priority":13,"force":12,"order":11,
      "summary":10,"result":{"errors":[]},"progress":8,"install_status":"theirs","finish_date":"f","start_date":"s",
      "description":4,"packagenames":["{u}"],"classname":"c","id":1,"ix":0,"prioritx":0,"Order":0,"runstatus":"r",
      "logs":"l","start_not_afteR":0,"start_not_beforE":0})");
  TFeedTask read;
  ASSERT_TRUE(ReadFeedTask(task, read));
  // The task brings its own install_status, "theirs", which is ignored. With a finish date and an
  // empty errors list the computed status is DONE.
  EXPECT_EQ(read.installStatus, "DONE");
  EXPECT_EQ(read.info.classname, "c");
  EXPECT_EQ(read.info.runstatus, "r");
  EXPECT_EQ(read.info.progress, 8);
  EXPECT_EQ(read.info.requests.size(), 1u);
  // The fixed order of the row, whatever the order in the task. The lookalike names differ by one
  // letter or by case, so a lookup that checks only part of a name would put a 0 in the wrong
  // place.
  const std::string expected = R"({"id":1,"classname":"c","packagenames":["{u}"],"description":4,"start_date":"s",)"
                               R"("finish_date":"f","install_status":"DONE","progress":8,"result":{"errors":[]},)"
                               R"("summary":10,"order":11,"force":12,"priority":13,"start_not_before":14,)"
                               R"("start_not_after":15})";
  // Runs before TakeTaskRow because that call empties the task, as the last check shows.
  EXPECT_EQ(TaskRowOf(task, read.installStatus).dump(), expected);
  // Taken, the task's own values and storage become the row.
  EXPECT_EQ(TakeTaskRow(task, read).dump(), expected);
  EXPECT_TRUE(task.is_null());
}

}  // namespace
}  // namespace zarn
