/*
 * Runs one server request on a worker thread and delivers the answer through the main-thread
 * dispatcher. The constructor copies the connection in the caller's thread, and Create then starts
 * the worker, which stores the response, offers it to the callback and marks itself finished last.
 * Terminate suppresses the callback but does not interrupt a request on its way. The destructor
 * terminates and joins, which is why the worker can use a plain pointer to the object.
 */
#include "connections/server_request_thread.h"

#include <openssl/rand.h>

#include <cstdio>

#include "core/zarn_errors.h"
#include "platform/clock.h"

namespace zarn {

// ---- Request thread

namespace {
// Bytes 6 and 8 carry the version and variant of a random UUID: 0xFF becomes 0x4F in the first and
// 0xBF in the second. The text has 38 characters and a final zero, which fit in the 40 bytes.
std::string NewGuid() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Exception("No random bytes for a request id");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char out[40];
  std::snprintf(out, sizeof out, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return out;
}
}  // namespace

TServerRequestThread::TServerRequestThread(IZarnServer& source, const std::string& action, const TUrlArgs& args,
                                           TServerRequestFinished onFinished, const std::string& method,
                                           const std::string& body)
    : server_(TZarnServer::Create(nullptr, "", source.GetAclsHostsThreshold())),
      action_(action),
      argumentsText_(UrlArgsToQuery(args)),
      method_(method),
      body_(body),
      requestId_(NewGuid()),
      onFinished_(std::move(onFinished)),
      dispatcher_(&MainThreadDispatcher()) {
  server_->Assign(source);
}

std::shared_ptr<TServerRequestThread> TServerRequestThread::Create(IZarnServer& source, const std::string& action,
                                                                   const TUrlArgs& args,
                                                                   TServerRequestFinished onFinished,
                                                                   const std::string& method,
                                                                   const std::string& body) {
  auto t = std::make_shared<TServerRequestThread>(source, action, args, std::move(onFinished), method, body);
  t->Start();
  return t;
}

void TServerRequestThread::Start() {
  int rc = thread_.Start([this] { Run(this); }, kStackSize);
  if (rc != 0) throw EOSError("Unable to start the server request thread", rc);
  // Set only after a successful start, so the destructor does not join a thread that was not
  // created.
  started_ = true;
}

void* TServerRequestThread::Run(void* self) {
  static_cast<TServerRequestThread*>(self)->Execute();
  return nullptr;
}

void TServerRequestThread::Execute() {
  // Debuggers show at most 15 characters.
  std::string name = ("ServerRequest " + action_).substr(0, 15);
  platform::SetCurrentThreadName(name);
  startTime_ = platform::CurrentClock().MonotonicMs();
  THttpResponse r;
  try {
    TUrlArgs args;
    // The text is already encoded. As a single argument it passes through UrlArgsToQuery
    // unchanged.
    if (!argumentsText_.empty()) args.push_back(argumentsText_);
    server_->HttpRequest(action_, args, method_, "application/json", false, false, "application/json", body_, "", r);
  } catch (const std::exception& e) {
    SetHttpClientError(r, server_->GetZarnServerURL() + action_, e);
  }
  endTime_ = platform::CurrentClock().MonotonicMs();
  {
    std::lock_guard<std::mutex> g(responseLock_);
    // Stored before the callback and before finished_, so whoever sees Finished() can read the
    // answer.
    response_ = r;
  }
  if (onFinished_ && !terminated_) {
    try {
      // The flag is tested again inside, because Terminate may come while the call waits for its
      // turn.
      dispatcher_->Synchronize(cancel_, [this, r] {
        if (!terminated_) onFinished_(requestId_, r);
      });
    } catch (...) {
      // A failing callback must not end the thread with an exception.
    }
  }
  finished_ = true;
}

void TServerRequestThread::Terminate() {
  // The flag is set before the cancel, so a callback that starts after it sees the flag.
  terminated_ = true;
  cancel_.Cancel();
}

THttpResponse TServerRequestThread::Response() {
  std::lock_guard<std::mutex> g(responseLock_);
  return response_;
}

void TServerRequestThread::WaitFor() {
  // A second caller waits here until the first has joined, then finds joined_ set.
  std::lock_guard<std::mutex> g(joinLock_);
  if (!started_ || joined_) return;
  thread_.Join();
  joined_ = true;
}

TServerRequestThread::~TServerRequestThread() {
  terminated_ = true;
  cancel_.Cancel();
  WaitFor();
}

}  // namespace zarn
