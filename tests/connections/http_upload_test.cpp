/*
 * Tests uploads whose body is produced piece by piece by a reader callback, and the proxy that
 * turns byte counts into progress messages. The exchange asks the reader for data at an offset,
 * sends it and reports the count to a progress callback, which can stop the transfer. The proxy
 * sits in that callback and forwards to a notification, limiting how often uploads report. A
 * recording notification and a fake clock make the calls and their timing exact.
 */
#include <gtest/gtest.h>

#include "connections/http_exchange.h"
#include "connections/uZarnNotifications.h"

#include <vector>

#include "platform/clock.h"
#include "tests/fakes/fake_http_server.h"

namespace zarn {
namespace {

using fakes::FakeHttpServer;

// Remembers every call; cancels from the Nth Progress on.
class RecordingNotification : public IProgressNotification {
 public:
  std::shared_ptr<IProgressNotification> NewStep(const std::string&, const std::string&, int64_t) override {
    return nullptr;
  }
  // Cancelling depends on the number of messages so far: with cancelAfter 0 the first message
  // cancels, and with -1 nothing does.
  bool GetCanceled() const override { return cancelAfter >= 0 && static_cast<int>(messages.size()) > cancelAfter; }
  void SetCanceled(bool) override {}
  void UpdateProgress(int64_t position, int64_t maximum) override { positions.push_back({position, maximum}); }
  void Progress(const std::string& message, int64_t, int64_t) override { messages.push_back(message); }
  void Finish() override { ++finished; }
  std::vector<std::string> messages;
  std::vector<std::pair<int64_t, int64_t>> positions;
  int finished = 0;
  int cancelAfter = -1;
};

// The bytes depend on their offset, so this string made in one go equals the same range produced
// in chunks by the reader.
std::string Pattern(int64_t size) {
  std::string s(static_cast<size_t>(size), '\0');
  fakes::PatternBytes(0, s.data(), s.size());
  return s;
}

THttpExchange StreamedPut(const std::string& url, int64_t size) {
  THttpExchange ex;
  ex.method = "PUT";
  ex.url = url;
  ex.sendBody = true;
  ex.bodySize = size;
  // Size is captured by value because the exchange is used after this function has returned. The
  // last piece is cut to what remains, and the return value tells how many bytes were filled in.
  ex.bodyReader = [size](int64_t offset, char* buf, size_t n) -> int64_t {
    int64_t count = std::min<int64_t>(static_cast<int64_t>(n), size - offset);
    fakes::PatternBytes(offset, buf, static_cast<size_t>(count));
    return count;
  };
  ex.headers = {"Content-Type: application/octet-stream"};
  return ex;
}

TEST(HttpUpload, StreamedBodyArrivesWholeWithItsLengthAndProgress) {
  FakeHttpServer server;
  server.Script("/up", fakes::Answer(201, "stored"));
  // 3145745 bytes, an odd number, so reading in blocks of any even size ends with a short block.
  const int64_t size = 3 * 1024 * 1024 + 17;
  THttpExchange ex = StreamedPut(server.Url("/up"), size);
  std::vector<std::pair<int64_t, int64_t>> seen;
  ex.onUploadProgress = [&](int64_t sent, int64_t total) {
    seen.push_back({sent, total});
    return true;
  };
  auto res = PerformHttpExchange(ex);
  EXPECT_EQ(res.response.StatusCode, 201);
  EXPECT_EQ(res.response.Content, "stored");
  auto req = server.Log().at(0);
  EXPECT_EQ(req.method, "PUT");
  EXPECT_EQ(req.Header("Content-Length"), std::to_string(size));
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of body.
  EXPECT_TRUE(req.body == Pattern(size)) << "body differs, " << req.body.size() << " bytes";
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), std::make_pair(size, size));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LE(seen[i - 1].first, seen[i].first);
}

TEST(HttpUpload, ReaderFailureFailsTheRequest) {
  FakeHttpServer server;
  server.Script("/up", fakes::Answer(201, "stored"));
  THttpExchange ex = StreamedPut(server.Url("/up"), 1 << 20);
  // The first read succeeds and the next returns -1, so the failure comes in the middle of the
  // body, after the length has been announced.
  ex.bodyReader = [](int64_t offset, char*, size_t n) -> int64_t { return offset > 0 ? -1 : static_cast<int64_t>(n); };
  try {
    PerformHttpExchange(ex);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Unable to read the request body");
  }
}

TEST(HttpUpload, CancelThroughTheProxyStopsTheTransfer) {
  FakeHttpServer server;
  server.Script("/up", fakes::Answer(201, "stored"));
  auto n = std::make_shared<RecordingNotification>();
  // The first progress message cancels, long before 64 MiB are sent. Cancelling shows up as an
  // aborted transport in the result, not as an exception.
  n->cancelAfter = 0;
  auto proxy = THttpProgressNotificationProxy::CreateForUpload("Uploading big.bin", n);
  THttpExchange ex = StreamedPut(server.Url("/up"), 64 * 1024 * 1024);
  ex.onUploadProgress = proxy->Callback();
  auto res = PerformHttpExchange(ex);
  EXPECT_TRUE(res.transport.aborted);
  EXPECT_TRUE(proxy->Canceled());
  EXPECT_EQ(n->finished, 1);
  // Destroying the proxy normally finishes the notification; after a cancel that has already
  // happened.
  proxy.reset();
  EXPECT_EQ(n->finished, 1);  // not finished twice
}

class ProgressProxy : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetClock(&clock); }
  // The clock is a member of the fixture, so it must be detached before the fixture is destroyed.
  void TearDown() override { platform::SetClock(nullptr); }
  platform::FakeClock clock;
};

TEST_F(ProgressProxy, UploadsReportEvery100MsAndAlwaysTheLastEvent) {
  auto n = std::make_shared<RecordingNotification>();
  {
    auto proxy = THttpProgressNotificationProxy::CreateForUpload("Uploading f.zarn", n);
    EXPECT_TRUE(proxy->OnProgress(10, 1000));
    clock.Advance(50);
    EXPECT_TRUE(proxy->OnProgress(20, 1000));  // dropped: too soon
    clock.Advance(60);
    EXPECT_TRUE(proxy->OnProgress(500, 1000));
    clock.Advance(1);
    EXPECT_TRUE(proxy->OnProgress(1000, 1000));  // the last one always goes
    EXPECT_EQ(n->messages.size(), 3u);
    // Events come at 0, 50, 110 and 111 ms. The second is 50 ms after the first report and is
    // dropped, the third is 110 ms after it. Positions are percentages: 10 of 1000 gives 1, 500
    // gives 50.
    EXPECT_EQ(n->positions, (std::vector<std::pair<int64_t, int64_t>>{{1, 100}, {50, 100}, {100, 100}}));
    for (const auto& m : n->messages) {
      EXPECT_TRUE(m.starts_with("Uploading f.zarn ")) << m;
      EXPECT_EQ(m.find_first_of("\"%"), std::string::npos) << m;
    }
    EXPECT_EQ(n->finished, 0);
  }
  EXPECT_EQ(n->finished, 1);
}

TEST_F(ProgressProxy, DownloadsForwardEveryEventWithoutPercentWhenTotalIsUnknown) {
  auto n = std::make_shared<RecordingNotification>();
  THttpProgressNotificationProxy proxy("Downloading x", n);
  // The clock stands still during the loop, so an upload-style limit would let only the first
  // event through. A total of -1 means unknown, and no position is reported.
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(proxy.OnProgress(i * 100, -1));
  EXPECT_EQ(n->messages.size(), 5u);
  EXPECT_TRUE(n->positions.empty());
  // 1536 / 1024 is 1.5.
  EXPECT_EQ(proxy.ProgressText(1536, -1).find("1.5 KB"), 0u);
}

}  // namespace
}  // namespace zarn
