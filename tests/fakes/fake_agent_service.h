// A fake local agent service on 127.0.0.1 for tests: the token exchanges with
// the real token encryption (inline or through a token file), bearer checks,
// long-polled event and task feeds fed by the test or by scripted task
// timelines, the enqueuing and result requests, failure switches and a request
// log (also readable as JSON at /__fake/log). The paths and members are those
// of connections/local_service_api.h.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/fakes/fake_http_server.h"

namespace zarn::fakes {

using AgentJson = nlohmann::ordered_json;

// One step of the timeline every enqueued task follows.
struct FakeTaskStep {
  std::string eventType;  // "TASK_START", "TASK_PROGRESS", ..., or "PRINT"
  double progress = 0;
  std::string runstatus;
  int delayMs = 0;        // before the step
  std::string summary;    // FINISH/ERROR: "" gives "Done" / "Failed"
};

// Steps from a JSON array of {"event_type", "progress", "runstatus", "delay_ms",
// "summary"} (the program's --timeline); raises std::invalid_argument when malformed.
std::vector<FakeTaskStep> ParseFakeTimeline(const std::string& json);

struct FakeAgentOptions {
  bool tls = true;
  // TLS: the served certificate is written there as "localservice.crt" (when set).
  std::string publicDir;
  // TLS material; empty: a self-signed certificate with CN "localservice" and no
  // IP address, made at start.
  std::string certFile, keyFile;
  int port = 0;  // 0: a free port
  // Where token files are written (token file form); empty: a folder made at start.
  std::string tokenDir;

  // TLS with its own certificate pinned in publicDir; plain HTTP.
  static FakeAgentOptions Tls(const std::string& publicDir) {
    FakeAgentOptions o;
    o.publicDir = publicDir;
    return o;
  }
  static FakeAgentOptions Plain() {
    FakeAgentOptions o;
    o.tls = false;
    return o;
  }
};

enum class FakeTokenForm { Inline, File, FileAndInline };

enum class FakeFault {
  None,
  Status500,     // answer 500 with a small HTML body
  CloseMidBody,  // announce a body and close half-way
  Stall,         // wait stallMs before answering normally
  Status401,
};

class FakeAgentService {
 public:
  explicit FakeAgentService(FakeAgentOptions options = {});
  ~FakeAgentService();
  FakeAgentService(const FakeAgentService&) = delete;
  FakeAgentService& operator=(const FakeAgentService&) = delete;

  int Port() const;
  // The certificate the fake presents (TLS).
  std::string CertFile() const;
  // The service going away (port closed, pending long polls answered at once)
  // and coming back on the same port.
  void Stop();
  void Restart();

  // ---- Token exchange
  void SetTokenForm(FakeTokenForm form);
  // The clear token handed out by the next exchanges; "" (default): a fresh one each time.
  void SetIssuedToken(const std::string& token);
  // (secret, clear token) -> the encrypted bytes; none: the real encryption.
  void SetTokenEncrypter(std::function<std::string(const std::string& secret, const std::string& token)> f);
  // Raw reply body of localtoken and login instead of the computed one.
  void SetTokenReply(std::optional<std::string> body);
  // Accepted by login; localtoken accepts any "user@domain" with an empty password.
  void AddUser(const std::string& user, const std::string& password, std::vector<std::string> groups);
  // A service with service_auth_type nopassword: login also accepts any user
  // with an empty password.
  void SetEmptyPasswordLogin(bool accept);
  // A bearer token accepted without an exchange (a token the caller already holds).
  void AcceptToken(const std::string& token);
  // Tokens handed out so far; RevokeTokens makes them fail with 401.
  std::vector<std::string> IssuedTokens() const;
  void RevokeTokens();
  // The secrets received (tests check they are fresh and strong).
  std::vector<std::string> Secrets() const;

  // ---- Feeds
  // Appends an event to the feed; the answer is its id (ids start at 1).
  int PushEvent(const std::string& eventType, AgentJson data);
  int LastEventId() const;
  // Answer of a long poll that saw nothing new: 200 with [] (default) or 408.
  void SetPollTimeoutStatus(int status);
  // Raw answers served, in turn, for a feed path instead of the computed one
  // (the last one repeats until cleared by an empty list).
  void SetFeedAnswers(const std::string& path, std::vector<std::string> bodies);

  // ---- Tasks
  // Default timeline: START, PROGRESS 50 "Installing", STATUS 90, FINISH, 20 ms apart.
  void SetTaskTimeline(std::vector<FakeTaskStep> steps);
  // Tasks run on their own (default) or only through RunNextTask.
  void SetAutoRun(bool autoRun);
  // Runs the first pending task through its timeline now; false when none.
  bool RunNextTask();
  AgentJson TasksStatus() const;
  // Waits (up to timeoutMs) until a task is running; false when none came.
  bool WaitUntilRunning(int timeoutMs);
  // The reply of a result request ("status.json", "packages.json", ...).
  void SetReply(const std::string& path, AgentJson reply);
  // A raw 200 body for any path but the token exchanges, enqueuing ones included
  // (nothing is enqueued then); nullopt removes it.
  void SetRawReply(const std::string& path, std::optional<std::string> body,
                   const std::string& contentType = "application/json");
  // The next enqueuing answers carry "status": "WARNING" and this msg ("" stops it).
  void SetEnqueueWarning(const std::string& msg);
  // Enqueuing requests wait until the tasks feed has answered once, so that its
  // first answer predates every enqueued task.
  void SetEnqueueAfterTasksPoll(bool hold);
  // After its next answer to path the service goes away as with Stop().
  void StopAfter(const std::string& path);

  // ---- Icons: "download_icons" (a POST of a JSON array of sums) only logs the
  // sums; DeliverIcons writes png as "<sum>.png" into folder for every sum asked
  // so far (hexadecimal ones only) and pushes the ZarnDownloadIcon TASK_FINISH
  // that lists them. Answers the number of files written.
  int DeliverIcons(const std::string& folder, const std::string& png);
  std::vector<std::string> RequestedIcons() const;

  // ---- Faults: the next `count` requests of path (without query) fail so.
  void FailNext(const std::string& path, FakeFault fault, int count = 1, int stallMs = 0);

  // ---- Request log: path with its query, method, headers, body.
  std::vector<FakeRequest> Log() const;
  // When each logged request came (steady clock), in log order.
  std::vector<std::chrono::steady_clock::time_point> LogTimes() const;
  // Only the requests of one path (without query).
  std::vector<FakeRequest> LogOf(const std::string& path) const;
  void ClearLog();
  // Also appends one line per request to a file: method, target as sent (query
  // still encoded), then " auth=Basic user=U" or " auth=Bearer"; never a secret.
  void SetLogFile(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The real token encryption: 16 random IV bytes, then AES-256-CBC (PKCS#7) of
// token under PBKDF2-HMAC-SHA256(secret, "qelo", 10000, 32).
std::string EncryptAgentToken(const std::string& secret, const std::string& token,
                              const std::string& iv = "");

}  // namespace zarn::fakes
