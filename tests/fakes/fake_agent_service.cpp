#include "tests/fakes/fake_agent_service.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "connections/local_service_api.h"

namespace zarn::fakes {

namespace api = zarn::localservice;

namespace {

// Any status but zero from the shell becomes an exception naming the command without its
// redirections, so a failed openssl or cp shows up in the constructor and not later as a TLS
// error.
void Run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

// Two lower-case digits for each random byte: RandomHex(16) gives 32 characters, and a byte 0xaf
// becomes "af".
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// EVP_EncodeBlock writes four characters for each started group of three bytes and a closing NUL,
// which the extra byte makes room for. For 16 bytes the buffer is 4 * 6 + 1 = 25, the call returns
// 24, and the resize drops the NUL.
std::string Base64(const std::string& data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Returns false for another scheme, for text that is not base64 and for a decoded value without a
// colon. The first colon splits the two parts, so a password may hold colons itself but a user
// name cannot.
bool DecodeBasic(const std::string& header, std::string& user, std::string& password) {
  if (strncasecmp(header.c_str(), "Basic ", 6) != 0) return false;
  std::string b64 = header.substr(6);
  std::string raw(b64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  if (n < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one byte must come off for each
  // trailing "=". "YTo=" decodes to n = 3 with pad = 1, which leaves the two bytes "a:"; without
  // this the password would end in a NUL and match nothing.
  size_t pad = 0;
  while (pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  // The min keeps the unsigned subtraction from wrapping round when the input has more "=" signs
  // than decoded bytes.
  raw.resize(static_cast<size_t>(n) - std::min<size_t>(pad, static_cast<size_t>(n)));
  size_t colon = raw.find(':');
  if (colon == std::string::npos) return false;
  user = raw.substr(0, colon);
  password = raw.substr(colon + 1);
  return true;
}

// The whole path must match, without its leading slash, which Handle has cut off before.
bool IsEnqueuePath(const std::string& path) {
  for (const char* p : api::kEnqueuePaths)
    if (path == p) return true;
  return false;
}

// "install.json" gives "install"; a path without ".json" is returned as it is.
std::string ActionOfPath(const std::string& path) {
  size_t dot = path.find(".json");
  return dot == std::string::npos ? path : path.substr(0, dot);
}

}  // namespace

// The key is derived from the client's secret with PBKDF2 over SHA-256, the token is encrypted
// with AES-256-CBC, and the result is the 16 IV bytes followed by the ciphertext. A 32-character
// token gains a full padding block, so it gives 48 bytes of ciphertext and 64 bytes in all.
std::string EncryptAgentToken(const std::string& secret, const std::string& token, const std::string& ivIn) {
  unsigned char key[32];
  // The 4 is the number of salt bytes used; it does not follow the constant, so a salt of another
  // length needs a change here too.
  PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                    reinterpret_cast<const unsigned char*>(api::kTokenSalt), 4, api::kTokenIterations, EVP_sha256(),
                    sizeof key, key);
  std::string iv = ivIn;
  // A caller that passes exactly 16 bytes gets repeatable output; any other length, the empty
  // string included, is replaced by a random IV.
  if (iv.size() != 16) {
    iv.assign(16, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), 16);
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds at most 16 bytes, so 32 spare bytes hold both the update and the final block. The
  // real length is known only after both calls and is cut to n1 + n2.
  std::string out(token.size() + 32, '\0');
  int n1 = 0, n2 = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, reinterpret_cast<const unsigned char*>(iv.data()));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(token.data()), static_cast<int>(token.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n1 + n2));
  return iv + out;
}

// Holds the service's state and its request handlers. Handlers run on the server's threads, tasks
// on the worker or on a caller's thread, and the setters on the test's thread, so what they share
// is read and written under the lock.
struct FakeAgentService::Impl {
  // A fault planned for one path; count is how many more requests it hits, and stallMs matters to
  // Stall alone.
  struct FaultPlan {
    FakeFault fault = FakeFault::None;
    int count = 0;
    int stallMs = 0;
  };

  FakeAgentOptions opt;
  // ownDir is the temporary folder that the destructor removes. tokenDir may be the same folder or
  // one given by the caller, which is left in place.
  std::string certFile, keyFile, tokenDir, ownDir;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;
  std::thread worker;
  // Zero until the first bind when the system picks the port; kept afterwards so that a restart
  // comes back under the same number.
  int port = 0;

  mutable std::mutex lock;
  // Shared by waiters with different conditions (polls, the worker, held enqueues, task delays),
  // so it has to be signalled with notify_all: a single wake-up could go to a thread whose
  // condition is still false.
  std::condition_variable changed;
  bool stopping = false;  // the server is going away: long polls answer now
  // Final, unlike stopping, which StopServer clears again so that the service can be restarted. It
  // ends the worker and cuts a running task's delays short.
  bool shutdown = false;

  FakeTokenForm form = FakeTokenForm::Inline;
  std::string issuedToken;
  std::function<std::string(const std::string&, const std::string&)> encrypter;
  std::optional<std::string> tokenReply;
  std::map<std::string, std::pair<std::string, std::vector<std::string>>> users;
  // The bearer tokens accepted now. The issued list beside it only grows, so a revoked token is
  // still reported by IssuedTokens.
  std::set<std::string> validTokens;
  std::vector<std::string> issued, secrets;
  int tokenFiles = 0;

  std::vector<AgentJson> events;
  // Raised before use, so the first event has id 1 and a poll that sends 0 as its last read id
  // gets the whole history.
  int lastEventId = 0;
  int pollTimeoutStatus = 200;
  // Scripted bodies for each feed path; feedNext holds the index of the next one to serve.
  std::map<std::string, std::vector<std::string>> feedAnswers;
  std::map<std::string, size_t> feedNext;

  std::vector<FakeTaskStep> timeline;
  bool autoRun = true;
  // A task moves from pending to running and then to done or errors. A cancelled pending task goes
  // straight to errors.
  std::deque<AgentJson> pending;
  std::optional<AgentJson> running;
  // A request only: RunTaskLocked looks at it between steps and does the cancelling itself.
  bool cancelRunning = false;
  std::vector<AgentJson> done, errors;
  int nextTaskId = 1;
  int taskStamp = 0;  // last_event_id of the tasks feed
  // Set while a timeline plays. The lock is released during the delays, so this flag is what keeps
  // the worker and RunNextTask from starting a second task meanwhile.
  bool taskBusy = false;
  std::map<std::string, AgentJson> replies;
  std::map<std::string, std::pair<std::string, std::string>> rawReplies;  // path -> (body, content type)
  bool holdEnqueue = false;
  int tasksAnswers = 0;  // answers of the tasks feed so far
  std::string stopAfter;
  std::thread stopper;
  std::string enqueueWarning;
  std::vector<std::string> requestedIcons;

  std::map<std::string, FaultPlan> faults;
  bool emptyPasswordLogin = false;
  std::string logFile;
  std::vector<FakeRequest> log;
  // Runs parallel to log, with one entry for each logged request; the two are appended and cleared
  // together.
  std::vector<std::chrono::steady_clock::time_point> logTimes;

  // ---- under lock

  int PushLocked(const std::string& type, AgentJson data) {
    AgentJson ev = {{api::kEventId, ++lastEventId}, {api::kEventType, type}, {api::kEventData, std::move(data)}};
    events.push_back(std::move(ev));
    changed.notify_all();
    return lastEventId;
  }

  // Has to follow every change of the task lists: a long poll on a task feed compares this stamp
  // with the client's last read id and would sleep on without it.
  void TasksChangedLocked() {
    ++taskStamp;
    changed.notify_all();
  }

  // The grouped form of the task feed. The running entry is null while nothing runs, and the last
  // event id is the task stamp, not the id of an event.
  AgentJson TasksLocked() const {
    AgentJson pend = AgentJson::array();
    for (const auto& t : pending) pend.push_back(t);
    AgentJson d = AgentJson::array(), e = AgentJson::array();
    for (const auto& t : done) d.push_back(t);
    for (const auto& t : errors) e.push_back(t);
    return {{api::kRunning, running ? *running : AgentJson(nullptr)},
            {api::kPending, pend},
            {"done", d},
            {"errors", e},
            {api::kLastEventId, taskStamp}};
  }

  // The list form of tasks_status.json: every task, oldest first.
  AgentJson TasksStatusLocked() const {
    std::vector<AgentJson> all;
    for (const auto& t : done) all.push_back(t);
    for (const auto& t : errors) all.push_back(t);
    if (running) all.push_back(*running);
    for (const auto& t : pending) all.push_back(t);
    // The lists are joined by state, not by age: with task 3 cancelled while task 2 still runs, 3
    // would come before 2. Ids are given out in queue order, so sorting by them restores the age.
    std::sort(all.begin(), all.end(),
              [](const AgentJson& a, const AgentJson& b) { return a[api::kTaskId].get<int>() < b[api::kTaskId].get<int>(); });
    AgentJson tasks = AgentJson::array();
    for (auto& t : all) tasks.push_back(std::move(t));
    return {{api::kTasks, tasks}, {api::kLastEventId, taskStamp}};
  }

  AgentJson FeedTasksLocked(const std::string& path) const {
    return path == api::kTasksStatusPath ? TasksStatusLocked() : TasksLocked();
  }

  // UTC, to the second, with no zone suffix.
  static std::string Stamp() {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", std::gmtime(&t));
    return buf;
  }

  bool TokenValidLocked(const httplib::Request& req) const {
    std::string h = req.get_header_value("Authorization");
    if (h.rfind(api::kBearerPrefix, 0) != 0) return false;
    return validTokens.count(h.substr(std::strlen(api::kBearerPrefix))) > 0;
  }

  // ---- tasks

  // Runs the first pending task's timeline; the lock is held on entry and exit.
  bool RunTaskLocked(std::unique_lock<std::mutex>& g) {
    if (pending.empty() || taskBusy) return false;
    taskBusy = true;
    running = pending.front();
    pending.pop_front();
    (*running)["start_date"] = Stamp();
    cancelRunning = false;
    TasksChangedLocked();
    bool failed = false, cancelled = false;
    for (const FakeTaskStep& step : timeline) {
      // Only shutdown ends the delay early. A cancel also signals the condition variable, but the
      // wait goes on, and the request is seen when the step's time is up.
      if (step.delayMs > 0) changed.wait_for(g, std::chrono::milliseconds(step.delayMs), [&] { return shutdown; });
      if (shutdown) break;
      // Checked after the delay and before the step takes effect, so a cancel that arrives during
      // a step's delay suppresses that step's event and the ones after it.
      if (cancelRunning) {
        cancelled = true;
        break;
      }
      AgentJson& t = *running;
      t[api::kProgress] = step.progress;
      if (!step.runstatus.empty()) t[api::kRunStatus] = step.runstatus;
      // Only the closing steps set a summary: the step's own text if it has one, else "Done" or
      // "Failed".
      if (step.eventType == api::kTaskFinish || step.eventType == api::kTaskError)
        t[api::kSummary] = !step.summary.empty() ? step.summary : step.eventType == api::kTaskFinish ? "Done" : "Failed";
      if (step.eventType == api::kTaskError) failed = true;
      // A print event carries just the task's description as a string; the other events carry the
      // whole task as it stands at this step.
      if (step.eventType == api::kPrintEvent) PushLocked(step.eventType, t.value(api::kDescription, ""));
      else PushLocked(step.eventType, t);
      TasksChangedLocked();
    }
    // The cancel event is sent from here and not from the Cancel request, so it comes after the
    // events of the steps already played.
    if (cancelled) {
      (*running)[api::kSummary] = "Canceled";
      PushLocked(api::kTaskCancel, *running);
    }
    (*running)["finish_date"] = Stamp();
    (*running)["result"] = {{"errors", failed ? AgentJson::array({"Failed"}) : AgentJson::array()}};
    (failed || cancelled ? errors : done).push_back(*running);
    // The task is copied to its final list before running is emptied, and the lock is held across
    // both, so no feed answer can miss it or show it twice.
    running.reset();
    taskBusy = false;
    TasksChangedLocked();
    return true;
  }

  void WorkerLoop() {
    std::unique_lock g(lock);
    while (!shutdown) {
      // taskBusy is part of the condition because RunNextTask may be playing a task on another
      // thread; the signal at the end of that task wakes the worker for the next one.
      changed.wait(g, [&] { return shutdown || (autoRun && !pending.empty() && !taskBusy); });
      if (shutdown) break;
      RunTaskLocked(g);
    }
  }

  // ---- requests

  void Reply(httplib::Response& res, int status, const AgentJson& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json");
  }

  // The order of checks is what the scripting relies on: control paths first, unlogged and free of
  // faults, then the log, the planned fault, the token exchange, the bearer check, raw replies,
  // and last the live and canned answers. Paths are compared without their leading slash.
  void Handle(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path.empty() ? "" : req.path.substr(1);
    if (path == "__fake/log") return ServeLog(res);
    if (path.rfind("__fake/", 0) == 0) return Control(req, res, path.substr(7));
    FaultPlan fault;
    {
      std::lock_guard g(lock);
      FakeRequest logged{req.method, req.target, req.body, {}};
      for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
      if (!logFile.empty()) AppendLogLine(req);
      log.push_back(std::move(logged));
      logTimes.push_back(std::chrono::steady_clock::now());
      // The plan is copied out and counted down under the lock, then acted on without it, so a
      // stalled request does not block the others. With a count of 2, two requests fail, the entry
      // is erased and the third is answered normally.
      auto it = faults.find(path);
      if (it != faults.end() && it->second.count > 0) {
        fault = it->second;
        if (--it->second.count == 0) faults.erase(it);
      }
    }
    switch (fault.fault) {
      case FakeFault::Status500:
        res.status = 500;
        res.set_content("<html><body><h1>Internal Server Error</h1></body></html>", "text/html");
        return;
      case FakeFault::Status401:
        res.status = 401;
        res.set_content("Unauthorized", "text/plain");
        return;
      case FakeFault::CloseMidBody: {
        res.status = 200;
        // Announces 64 bytes but writes only 9, the start of a JSON array, and then reports
        // failure, so the client sees the connection end in the middle of the body.
        res.set_content_provider(64, "application/json", [](size_t offset, size_t, httplib::DataSink& sink) {
          if (offset > 0) return false;
          sink.write("[{\"id\":1,", 9);
          return false;
        });
        return;
      }
      // A delay and not an error: after stallMs, or as soon as the server stops, the request goes
      // on to its normal answer.
      case FakeFault::Stall: {
        std::unique_lock g(lock);
        changed.wait_for(g, std::chrono::milliseconds(fault.stallMs), [&] { return stopping || shutdown; });
        break;
      }
      case FakeFault::None:
        break;
    }

    // Comes before the bearer check because a client that asks for its token has none to show yet.
    if (path == api::kLocalTokenPath || path == api::kLoginPath) return TokenExchange(req, res, path);
    {
      std::lock_guard g(lock);
      // The ping path alone is answered without a valid token. A raw reply set for any other path
      // still needs one.
      if (path != api::kPingPath && !TokenValidLocked(req)) {
        res.status = 401;
        res.set_content("Unauthorized", "text/plain");
        return;
      }
      auto raw = rawReplies.find(path);
      if (raw != rawReplies.end()) {
        res.status = 200;
        res.set_content(raw->second.first, raw->second.second);
        return;
      }
    }
    if (path == api::kPingPath) return Reply(res, 200, {{api::kVersion, "2.6.0.0"}});
    // Feed and Enqueue take the lock themselves and may wait on it, so they are called after the
    // block above has released it; the mutex is not recursive.
    if (path == api::kEventsPath || path == api::kTasksPath || path == api::kTasksStatusPath)
      return Feed(req, res, path);
    if (IsEnqueuePath(path)) return Enqueue(req, res, path);
    std::lock_guard g(lock);
    if (path == api::kCancelTaskPath || path == api::kCancelRunningTaskPath || path == api::kCancelAllTasksPath)
      return Cancel(req, res, path);
    if (path == "download_icons") {
      AgentJson sums = AgentJson::parse(req.body, nullptr, false);
      if (sums.is_array())
        for (const auto& s : sums)
          if (s.is_string()) requestedIcons.push_back(s.get<std::string>());
      return Reply(res, 200, {{api::kMsg, "Task added to queue"}});
    }
    // Reached only by paths not handled above, so a reply set for a feed, enqueue or cancel path
    // is not used; a raw reply is, since it is looked up earlier.
    auto it = replies.find(path);
    if (it != replies.end()) return Reply(res, 200, it->second);
    if (path == api::kStatusPath || path == api::kPackagesPath) return Reply(res, 200, AgentJson::array());
    if (path == api::kPackageDetailsPath) return Reply(res, 200, {{api::kResult, AgentJson::object()}});
    res.status = 404;
    res.set_content("Not Found", "text/plain");
  }

  // Scripting from another process: push {event_type, data}, fail {path, fault,
  // count, stall_ms}, revoke, run (the next pending task), autorun {value},
  // token (a fresh valid token in clear).
  void Control(const httplib::Request& req, httplib::Response& res, const std::string& what) {
    // An empty body counts as an empty object, so run, revoke and token need none. Text that does
    // not parse yields a discarded value, which is not an object and is answered with 400.
    AgentJson body = AgentJson::parse(req.body.empty() ? "{}" : req.body, nullptr, false);
    if (!body.is_object()) return Reply(res, 400, {{"error", "bad body"}});
    if (what == "run") {
      // Needs a unique_lock because RunTaskLocked releases it during delays. The answer is sent
      // only after the whole timeline has played, so the caller's timeout must be longer than the
      // sum of the delays.
      std::unique_lock g(lock);
      return Reply(res, 200, {{"ran", RunTaskLocked(g)}});
    }
    std::lock_guard g(lock);
    if (what == "push") {
      int id = PushLocked(body.value("event_type", "PRINT"), body.value("data", AgentJson::object()));
      return Reply(res, 200, {{"id", id}});
    }
    if (what == "fail") {
      static const std::map<std::string, FakeFault> kinds = {{"500", FakeFault::Status500},
                                                             {"401", FakeFault::Status401},
                                                             {"close", FakeFault::CloseMidBody},
                                                             {"stall", FakeFault::Stall}};
      auto k = kinds.find(body.value("fault", ""));
      if (k == kinds.end()) return Reply(res, 400, {{"error", "unknown fault"}});
      // Replaces a plan already set for the path instead of adding to its count.
      faults[body.value("path", "")] = {k->second, body.value("count", 1), body.value("stall_ms", 0)};
      return Reply(res, 200, AgentJson::object());
    }
    if (what == "token") {  // a valid bearer token in clear, for yardsticks such as curl
      std::string token = RandomHex(16);
      validTokens.insert(token);
      return Reply(res, 200, {{"token", token}});
    }
    if (what == "revoke") {
      // Also drops tokens added through AcceptToken or the token control, not just those from an
      // exchange.
      validTokens.clear();
      return Reply(res, 200, AgentJson::object());
    }
    if (what == "autorun") {
      autoRun = body.value("value", true);
      changed.notify_all();
      return Reply(res, 200, AgentJson::object());
    }
    Reply(res, 404, {{"error", "unknown control"}});
  }

  // Names the user of a Basic header but writes neither password nor token. The file is opened and
  // closed for each line, so another process can read the line at once; the caller holds the lock,
  // which keeps lines whole.
  void AppendLogLine(const httplib::Request& req) {
    std::string line = req.method + " " + req.target;
    std::string h = req.get_header_value("Authorization"), user, password;
    if (DecodeBasic(h, user, password))
      line += " auth=Basic user=" + user;
    else if (h.rfind(api::kBearerPrefix, 0) == 0)
      line += " auth=Bearer";
    std::ofstream(logFile, std::ios::app) << line << "\n";
  }

  void ServeLog(httplib::Response& res) {
    AgentJson arr = AgentJson::array();
    std::lock_guard g(lock);
    for (const auto& r : log) {
      AgentJson h = AgentJson::object();
      // A header sent more than once keeps its last value here, while Log still returns each
      // occurrence.
      for (const auto& [k, v] : r.headers) h[k] = v;
      arr.push_back({{"method", r.method}, {"path", r.path}, {"headers", h}});
    }
    res.set_content(arr.dump(), "application/json");
  }

  // Serves both ways to a token. The login path checks the user's password; the local path wants a
  // user name with "@" and an empty password. Both need a Basic header and a JSON body with the
  // client's secret, with which the token is encrypted.
  void TokenExchange(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::string user, password;
    AgentJson body = AgentJson::parse(req.body, nullptr, false);
    if (!DecodeBasic(req.get_header_value("Authorization"), user, password) || !body.is_object() ||
        !body.contains(api::kSecret) || !body[api::kSecret].is_string()) {
      res.status = 401;
      res.set_content("Unauthorized", "text/plain");
      return;
    }
    std::string secret = body[api::kSecret].get<std::string>();
    std::lock_guard g(lock);
    std::vector<std::string> groups;
    if (path == api::kLoginPath) {
      auto it = users.find(user);
      // With empty password login on, any non-empty name is let in, known or not; an unknown one
      // gets an empty group list.
      bool open = emptyPasswordLogin && password.empty() && !user.empty();
      if (!open && (it == users.end() || it->second.first != password)) {
        res.status = 401;
        res.set_content("Bad user or password", "text/plain");
        return;
      }
      if (it != users.end()) groups = it->second.second;
    } else if (user.find('@') == std::string::npos || !password.empty()) {
      res.status = 403;
      res.set_content("Forbidden", "text/plain");
      return;
    }
    // Recorded before a scripted reply is considered, so Secrets also covers exchanges in which no
    // token was issued.
    secrets.push_back(secret);
    if (tokenReply) {
      res.status = 200;
      res.set_content(*tokenReply, "application/json");
      return;
    }
    std::string token = issuedToken.empty() ? RandomHex(16) : issuedToken;
    // Made valid before the reply leaves, so the client's next request cannot arrive ahead of it.
    validTokens.insert(token);
    issued.push_back(token);
    std::string encrypted = encrypter ? encrypter(secret, token) : EncryptAgentToken(secret, token);
    AgentJson reply = AgentJson::object();
    if (form == FakeTokenForm::File || form == FakeTokenForm::FileAndInline) {
      std::string file = tokenDir + "/token-" + std::to_string(++tokenFiles) + ".bin";
      std::ofstream(file, std::ios::binary) << encrypted;
      reply[api::kTokenFilePath] = file;
    }
    // In the combined form the inline token is another one, "inline-" plus the token in the file,
    // and it is not made valid. A client that reads the inline value therefore gets 401, which
    // shows which of the two it used.
    if (form == FakeTokenForm::Inline)
      reply[api::kToken] = Base64(encrypted);
    else if (form == FakeTokenForm::FileAndInline)
      reply[api::kToken] = Base64(EncryptAgentToken(secret, "inline-" + token));
    if (path == api::kLoginPath) reply[api::kGroups] = groups;
    Reply(res, 200, reply);
  }

  void Feed(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::unique_lock g(lock);
    FeedAnswer(g, req, res, path);
    // Counted after the answer has been built, and only for the grouped task feed; the signal
    // releases an enqueue held by SetEnqueueAfterTasksPoll.
    if (path == api::kTasksPath) {
      ++tasksAnswers;
      changed.notify_all();
    }
  }

  // Scripted bodies win over live data. A request with a last read id is a long poll that waits
  // for something newer; one without it is answered at once.
  void FeedAnswer(std::unique_lock<std::mutex>& g, const httplib::Request& req, httplib::Response& res,
                  const std::string& path) {
    auto serveScripted = [&] {
      auto scripted = feedAnswers.find(path);
      if (scripted == feedAnswers.end() || scripted->second.empty()) return false;
      size_t& n = feedNext[path];
      // The last body repeats when the list runs out: two bodies are served as first, second,
      // second and so on.
      std::string body = scripted->second[std::min(n, scripted->second.size() - 1)];
      ++n;
      res.status = 200;
      res.set_content(body, "application/json");
      return true;
    };
    if (serveScripted()) return;
    bool tasks = path != api::kEventsPath;
    if (req.has_param(api::kLastReadEventId)) {
      // Text that is not a number counts as 0. The comparison is strict: with a last read id of 3
      // and events up to 5, the poll returns 4 and 5 without waiting.
      int after = std::atoi(req.get_param_value(api::kLastReadEventId).c_str());
      long timeoutMs = req.has_param(api::kTimeout) ? std::atol(req.get_param_value(api::kTimeout).c_str()) : 0;
      auto fresh = [&] { return (tasks ? taskStamp : lastEventId) > after; };
      auto scriptedNow = [&] {
        auto it = feedAnswers.find(path);
        return it != feedAnswers.end() && !it->second.empty();
      };
      // Scripted answers given meanwhile end the wait too.
      changed.wait_for(g, std::chrono::milliseconds(std::max(0L, timeoutMs)),
                       [&] { return fresh() || stopping || shutdown || scriptedNow(); });
      if (serveScripted()) return;
      // The wait ended by timeout or because the server is stopping. Any status setting but 408
      // means a 200, with the current lists for a task feed and an empty array for events.
      if (!fresh()) {
        if (pollTimeoutStatus == 408) {
          res.status = 408;
          res.set_content("Request Timeout", "text/plain");
        } else {
          Reply(res, 200, tasks ? FeedTasksLocked(path) : AgentJson::array());
        }
        return;
      }
      if (tasks) return Reply(res, 200, FeedTasksLocked(path));
      AgentJson arr = AgentJson::array();
      for (const auto& ev : events)
        if (ev[api::kEventId].get<int>() > after) arr.push_back(ev);
      return Reply(res, 200, arr);
    }
    if (tasks) return Reply(res, 200, FeedTasksLocked(path));
    // The newest events, oldest first: of 10 events with a maximum of 3, the loop starts at index
    // 7. A negative or unreadable maximum counts as 0 and gives an empty array; without the
    // parameter the whole history is sent.
    size_t count = req.has_param(api::kMaxEventsCount)
                       ? static_cast<size_t>(std::max(0, std::atoi(req.get_param_value(api::kMaxEventsCount).c_str())))
                       : events.size();
    AgentJson arr = AgentJson::array();
    for (size_t i = events.size() > count ? events.size() - count : 0; i < events.size(); ++i) arr.push_back(events[i]);
    Reply(res, 200, arr);
  }

  void Enqueue(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::unique_lock g(lock);
    // While held, the task is not created until the grouped task feed has been answered at least
    // once. The count is never reset, so an answer given before the hold was set lets the request
    // through too.
    changed.wait(g, [&] { return !holdEnqueue || tasksAnswers > 0 || stopping || shutdown; });
    std::string action = ActionOfPath(path);
    std::string package = req.has_param(api::kPackageKey) ? req.get_param_value(api::kPackageKey) : "";
    AgentJson task = {{api::kTaskId, nextTaskId++},
                      {api::kDescription, package.empty() ? action : action + " " + package},
                      {"action", action},
                      {api::kProgress, 0}};
    if (!package.empty()) {
      task["package"] = package;
      task["packagenames"] = AgentJson::array({package});
    }
    // The class name is the action with a capital first letter after "Zarn", so "upgrade" gives
    // "ZarnUpgrade"; install and remove have names of their own, set below.
    std::string cls = action.empty() ? "Zarn" : "Zarn" + std::string(1, static_cast<char>(std::toupper(action[0]))) +
                                                     action.substr(1);
    if (action == "install") cls = "ZarnPackageInstall";
    if (action == "remove") cls = "ZarnPackageRemove";
    task["classname"] = cls;
    pending.push_back(task);
    TasksChangedLocked();
    AgentJson reply = {{api::kMsg, "Task added to queue"}, {api::kTasks, AgentJson::array({task})}};
    // The task is queued all the same; the warning changes only the status and message of the
    // answer.
    if (!enqueueWarning.empty()) {
      reply["status"] = "WARNING";
      reply[api::kMsg] = enqueueWarning;
    }
    Reply(res, 200, reply);
  }

  // Pending tasks are cancelled here at once, while the running one is only marked and ends at its
  // next step. Its copy in the answer is thus taken before it gets the "Canceled" summary. The
  // lock is held by Handle.
  void Cancel(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    AgentJson cancelled = AgentJson::array();
    auto cancelPending = [&](auto pred) {
      for (auto it = pending.begin(); it != pending.end();) {
        if (pred(*it)) {
          (*it)[api::kSummary] = "Canceled";
          PushLocked(api::kTaskCancel, *it);
          cancelled.push_back(*it);
          errors.push_back(*it);
          it = pending.erase(it);
        } else {
          ++it;
        }
      }
    };
    if (path == api::kCancelTaskPath) {
      // A missing or unreadable id becomes 0, which matches no task because ids start at 1; the
      // answer is then an empty array.
      int id = std::atoi(req.get_param_value("id").c_str());
      if (running && (*running)[api::kTaskId].get<int>() == id) {
        cancelRunning = true;
        cancelled.push_back(*running);
      }
      cancelPending([&](const AgentJson& t) { return t[api::kTaskId].get<int>() == id; });
      TasksChangedLocked();
      return Reply(res, 200, cancelled);
    }
    if (running) {
      cancelRunning = true;
      cancelled.push_back(*running);
    }
    if (path == api::kCancelRunningTaskPath) {
      TasksChangedLocked();
      // This path answers with a single task, or null when nothing runs; the other two answer with
      // an array.
      return Reply(res, 200, cancelled.empty() ? AgentJson(nullptr) : cancelled[0]);
    }
    cancelPending([](const AgentJson&) { return true; });
    TasksChangedLocked();
    Reply(res, 200, cancelled);
  }

  // ---- server

  // From a thread of its own: the server cannot be stopped from one of its handlers.
  void StopIfAsked(const std::string& path) {
    std::lock_guard g(lock);
    // A thread that has ended stays joinable until it is joined, which happens in the destructor,
    // so one service stops itself this way once at most.
    if (shutdown || stopAfter.empty() || stopAfter != path || stopper.joinable()) return;
    stopAfter.clear();
    stopper = std::thread([this] { StopServer(); });
  }

  // Builds a new server on each start and returns only when it accepts connections, so a client
  // may connect right after the constructor or Restart.
  void StartServer() {
    if (opt.tls) server = std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str());
    else server = std::make_unique<httplib::Server>();
    if (!server->is_valid()) throw std::runtime_error("fake agent service: bad TLS material");
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Handle(req, res);
      StopIfAsked(req.path.empty() ? "" : req.path.substr(1));
    };
    server->Get(".*", handler);
    server->Post(".*", handler);
    // Short, so that going away does not wait long for idle kept connections.
    server->set_keep_alive_timeout(1);
    // Port 0 lets the system choose. A fixed port, given or kept from the first start, may still
    // be in use for a moment after a stop, so binding is tried up to 100 times, 20 ms apart, about
    // two seconds in all.
    if (port == 0) {
      port = server->bind_to_any_port("127.0.0.1");
    } else {
      bool bound = false;
      for (int i = 0; i < 100 && !bound; ++i) {
        bound = server->bind_to_port("127.0.0.1", port);
        if (!bound) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (!bound) throw std::runtime_error("fake agent service: cannot bind again");
    }
    if (port <= 0) throw std::runtime_error("fake agent service: cannot bind");
    // The port is bound before the thread starts, so it is already known here and a bind failure
    // is thrown to the caller. The loop after it waits for the listener to come up.
    listener = std::thread([this] { server->listen_after_bind(); });
    while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Waiting handlers must be woken first, or the join would last until their polls time out. The
  // lock is not held across the join, since those handlers need it to finish. Does nothing when
  // the server is already stopped.
  void StopServer() {
    if (!listener.joinable()) return;
    {
      std::lock_guard g(lock);
      stopping = true;
      changed.notify_all();
    }
    server->stop();
    listener.join();
    std::lock_guard g(lock);
    stopping = false;
  }
};

FakeAgentService::FakeAgentService(FakeAgentOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(options);
  // The steps a task follows unless SetTaskTimeline replaces them: four steps of 20 ms each, so a
  // task takes about 80 ms.
  m.timeline = {{api::kTaskStart, 0, "Starting", 20, ""},
                {api::kTaskProgress, 50, "Installing", 20, ""},
                {api::kTaskStatus, 90, "Installing", 20, ""},
                {api::kTaskFinish, 100, "Done", 20, ""}};
  char tmpl[] = "/tmp/zarn-fake-agent-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("fake agent service: no temporary folder");
  m.ownDir = tmpl;
  m.tokenDir = m.opt.tokenDir.empty() ? m.ownDir : m.opt.tokenDir;
  if (m.opt.tls) {
    if (m.opt.certFile.empty()) {
      m.certFile = m.ownDir + "/localservice.crt";
      m.keyFile = m.ownDir + "/localservice.key";
      Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=localservice"
          " -keyout " + m.keyFile + " -out " + m.certFile);
    } else {
      m.certFile = m.opt.certFile;
      m.keyFile = m.opt.keyFile;
    }
    // Puts the certificate, without its key, where a client can pick it up. This comes before the
    // server starts, so the file is there before the first connection.
    if (!m.opt.publicDir.empty()) {
      Run("mkdir -p " + m.opt.publicDir);
      Run("cp " + m.certFile + " " + m.opt.publicDir + "/" + api::kCertificateFile);
    }
  }
  m.port = m.opt.port;
  m.StartServer();
  // Started last: the steps before it can throw, and an exception that destroyed a joinable thread
  // would end the process.
  m.worker = std::thread([this] { impl_->WorkerLoop(); });
}

// Shutdown is set first, so that waits end and no new stopper thread is started; then the stopper,
// the server and the worker are joined in turn, and only then is the folder with key and tokens
// removed.
FakeAgentService::~FakeAgentService() {
  {
    std::lock_guard g(impl_->lock);
    impl_->shutdown = true;
    impl_->changed.notify_all();
  }
  std::thread stopper;
  {
    std::lock_guard g(impl_->lock);
    // Moved out under the lock but joined without it, because the stopper takes the same lock
    // inside StopServer.
    stopper = std::move(impl_->stopper);
  }
  if (stopper.joinable()) stopper.join();
  impl_->StopServer();
  if (impl_->worker.joinable()) impl_->worker.join();
  Run("rm -rf " + impl_->ownDir);
}

int FakeAgentService::Port() const { return impl_->port; }
std::string FakeAgentService::CertFile() const { return impl_->certFile; }
void FakeAgentService::Stop() { impl_->StopServer(); }
// Only the server is replaced. Tokens, events, tasks and the log live on, the port stays the same,
// and the worker keeps playing tasks while the server is down.
void FakeAgentService::Restart() {
  impl_->StopServer();
  impl_->StartServer();
}

void FakeAgentService::SetTokenForm(FakeTokenForm form) {
  std::lock_guard g(impl_->lock);
  impl_->form = form;
}

void FakeAgentService::SetIssuedToken(const std::string& token) {
  std::lock_guard g(impl_->lock);
  impl_->issuedToken = token;
}

void FakeAgentService::SetTokenEncrypter(std::function<std::string(const std::string&, const std::string&)> f) {
  std::lock_guard g(impl_->lock);
  impl_->encrypter = std::move(f);
}

void FakeAgentService::SetTokenReply(std::optional<std::string> body) {
  std::lock_guard g(impl_->lock);
  impl_->tokenReply = std::move(body);
}

// Adding a known name again replaces its password and groups.
void FakeAgentService::AddUser(const std::string& user, const std::string& password,
                               std::vector<std::string> groups) {
  std::lock_guard g(impl_->lock);
  impl_->users[user] = {password, std::move(groups)};
}

void FakeAgentService::SetEmptyPasswordLogin(bool accept) {
  std::lock_guard g(impl_->lock);
  impl_->emptyPasswordLogin = accept;
}

void FakeAgentService::SetLogFile(const std::string& path) {
  std::lock_guard g(impl_->lock);
  impl_->logFile = path;
}

void FakeAgentService::AcceptToken(const std::string& token) {
  std::lock_guard g(impl_->lock);
  impl_->validTokens.insert(token);
}

std::vector<std::string> FakeAgentService::IssuedTokens() const {
  std::lock_guard g(impl_->lock);
  return impl_->issued;
}

void FakeAgentService::RevokeTokens() {
  std::lock_guard g(impl_->lock);
  impl_->validTokens.clear();
}

std::vector<std::string> FakeAgentService::Secrets() const {
  std::lock_guard g(impl_->lock);
  return impl_->secrets;
}

int FakeAgentService::PushEvent(const std::string& eventType, AgentJson data) {
  std::lock_guard g(impl_->lock);
  return impl_->PushLocked(eventType, std::move(data));
}

int FakeAgentService::LastEventId() const {
  std::lock_guard g(impl_->lock);
  return impl_->lastEventId;
}

void FakeAgentService::SetPollTimeoutStatus(int status) {
  std::lock_guard g(impl_->lock);
  impl_->pollTimeoutStatus = status;
}

// Starts again from the first body and wakes polls already waiting, which then answer with it. An
// empty list returns the path to live data.
void FakeAgentService::SetFeedAnswers(const std::string& path, std::vector<std::string> bodies) {
  std::lock_guard g(impl_->lock);
  impl_->feedAnswers[path] = std::move(bodies);
  impl_->feedNext[path] = 0;
  impl_->changed.notify_all();
}

void FakeAgentService::SetTaskTimeline(std::vector<FakeTaskStep> steps) {
  std::lock_guard g(impl_->lock);
  impl_->timeline = std::move(steps);
}

void FakeAgentService::SetAutoRun(bool autoRun) {
  std::lock_guard g(impl_->lock);
  impl_->autoRun = autoRun;
  impl_->changed.notify_all();
}

// Blocks the caller until the timeline has played. Meant for use with automatic running off, as
// the worker would otherwise take the task first.
bool FakeAgentService::RunNextTask() {
  std::unique_lock g(impl_->lock);
  return impl_->RunTaskLocked(g);
}

AgentJson FakeAgentService::TasksStatus() const {
  std::lock_guard g(impl_->lock);
  return impl_->TasksLocked();
}

// True at once when a task is already running, false on timeout. A timeline without delays keeps
// the lock from start to end, so such a task is never seen running here.
bool FakeAgentService::WaitUntilRunning(int timeoutMs) {
  std::unique_lock g(impl_->lock);
  return impl_->changed.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return impl_->running.has_value(); });
}

void FakeAgentService::SetReply(const std::string& path, AgentJson reply) {
  std::lock_guard g(impl_->lock);
  impl_->replies[path] = std::move(reply);
}

// Passing no body removes the override. Unlike SetReply, this one also wins over feeds, enqueue
// and cancel paths.
void FakeAgentService::SetRawReply(const std::string& path, std::optional<std::string> body,
                                   const std::string& contentType) {
  std::lock_guard g(impl_->lock);
  if (body) impl_->rawReplies[path] = {std::move(*body), contentType};
  else impl_->rawReplies.erase(path);
}

void FakeAgentService::SetEnqueueWarning(const std::string& msg) {
  std::lock_guard g(impl_->lock);
  impl_->enqueueWarning = msg;
}

std::vector<std::string> FakeAgentService::RequestedIcons() const {
  std::lock_guard g(impl_->lock);
  return impl_->requestedIcons;
}

// Writes the same image for each icon requested so far, then announces them with a finish event.
// The event's task never enters the queue, so the task feeds and their stamp stay as they are. The
// request list is kept, and a second call writes the files again.
int FakeAgentService::DeliverIcons(const std::string& folder, const std::string& png) {
  std::lock_guard g(impl_->lock);
  Run("mkdir -p '" + folder + "'");
  AgentJson written = AgentJson::array();
  std::set<std::string> seen;
  for (const std::string& sum : impl_->requestedIcons) {
    bool hex = !sum.empty() && sum.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    // Each entry becomes a file name, so only plain hex digits pass, and repeats are dropped:
    // "ab", "ab" and "x/y" give one file, ab.png, and a return value of 1.
    if (!hex || !seen.insert(sum).second) continue;
    std::ofstream(folder + "/" + sum + ".png", std::ios::binary) << png;
    written.push_back(sum + ".png");
  }
  // Takes its id from the same counter as queued tasks, so the two cannot share one.
  impl_->PushLocked(api::kTaskFinish, {{api::kTaskId, impl_->nextTaskId++},
                                      {"classname", "ZarnDownloadIcon"},
                                      {"packagenames", AgentJson::array()},
                                      {"result", {{"downloaded", written}}}});
  return static_cast<int>(written.size());
}

void FakeAgentService::SetEnqueueAfterTasksPoll(bool hold) {
  std::lock_guard g(impl_->lock);
  impl_->holdEnqueue = hold;
  impl_->changed.notify_all();
}

void FakeAgentService::StopAfter(const std::string& path) {
  std::lock_guard g(impl_->lock);
  impl_->stopAfter = path;
}

void FakeAgentService::FailNext(const std::string& path, FakeFault fault, int count, int stallMs) {
  std::lock_guard g(impl_->lock);
  impl_->faults[path] = {fault, count, stallMs};
}

std::vector<FakeRequest> FakeAgentService::Log() const {
  std::lock_guard g(impl_->lock);
  return impl_->log;
}

std::vector<FakeRequest> FakeAgentService::LogOf(const std::string& path) const {
  std::vector<FakeRequest> out;
  std::lock_guard g(impl_->lock);
  for (const auto& r : impl_->log) {
    // Cuts the leading slash and the query: in "/events?x=1" the question mark is at 7, so 6
    // characters from index 1 give "events".
    std::string p = r.path.substr(1, r.path.find('?') == std::string::npos ? std::string::npos : r.path.find('?') - 1);
    if (p == path) out.push_back(r);
  }
  return out;
}

std::vector<std::chrono::steady_clock::time_point> FakeAgentService::LogTimes() const {
  std::lock_guard g(impl_->lock);
  return impl_->logTimes;
}

void FakeAgentService::ClearLog() {
  std::lock_guard g(impl_->lock);
  impl_->log.clear();
  impl_->logTimes.clear();
}

// Only event_type is required; a missing progress or delay is 0 and missing texts are empty. Bad
// JSON and any other value than an array throw the same error. An empty array gives an empty list,
// which the caller has to tell from a real timeline.
std::vector<FakeTaskStep> ParseFakeTimeline(const std::string& json) {
  AgentJson steps = AgentJson::parse(json, nullptr, false);
  if (!steps.is_array()) throw std::invalid_argument("timeline: not a JSON array");
  std::vector<FakeTaskStep> out;
  for (const AgentJson& s : steps) {
    if (!s.is_object() || !s.contains("event_type") || !s["event_type"].is_string())
      throw std::invalid_argument("timeline: a step without event_type");
    FakeTaskStep step;
    step.eventType = s["event_type"].get<std::string>();
    step.progress = s.value("progress", 0.0);
    step.runstatus = s.value("runstatus", "");
    step.delayMs = s.value("delay_ms", 0);
    step.summary = s.value("summary", "");
    out.push_back(std::move(step));
  }
  return out;
}

}  // namespace zarn::fakes
