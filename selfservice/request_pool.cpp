/*
 * Queues requests, sends them from worker threads started on demand, and posts each parsed answer
 * back to the thread the pool object lives in. Submit adds a job; a worker in Run takes it, sends
 * it over its own transport with lock_ released, then queues the completion. Shutdown sets
 * stopped_, which workers and posted completions both check, aborts the transports and joins the
 * threads. lock_ guards the queue, the worker list, running_ and stopped_; Send is read without
 * it, so replace it before the first Submit.
 */
#include "selfservice/request_pool.h"

#include "connections/http_transport.h"
#include "connections/local_service.h"
#include "core/format_str.h"
#include "core/json_utils.h"
#include "core/log_family.h"

namespace zarn {

std::optional<Json> SendLocalServiceRequest(IHttpAbortableTransport* transport, const std::string& path,
                                            const std::string& token, const std::string& body) {
  std::string t = token.empty() ? GetLocalServiceToken(transport) : token;
  THttpResponse r = ZARNLocalRequestOver(transport, path, t, 0, body);
  if (r.Content.empty()) return std::nullopt;
  Json parsed = ReadJson(r.Content);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

TSelfRequestPool::TSelfRequestPool(int workers, QObject* parent)
    : QObject(parent), Send(SendLocalServiceRequest), maxWorkers_(workers < 1 ? 1 : workers) {}

TSelfRequestPool::~TSelfRequestPool() { Shutdown(); }

void TSelfRequestPool::Submit(std::string path, std::string body, std::string token, QPointer<QObject> guard,
                              TDone done) {
  std::lock_guard g(lock_);
  if (stopped_) return;
  jobs_.push_back({std::move(path), std::move(body), std::move(token), std::move(guard), std::move(done)});
  // Grows only when jobs outnumber workers: with two workers, one of them busy, a new job gives 1
  // + 1 > 2, false, and the idle one takes it; another makes 3 > 2 and starts a third.
  if (static_cast<int>(workers_.size()) < maxWorkers_ && jobs_.size() + running_ > workers_.size()) {
    auto w = std::make_unique<TWorker>();
    w->transport = HttpTransport().NewAbortable();
    TWorker* raw = w.get();
    w->thread = std::thread([this, raw] { Run(raw); });
    workers_.push_back(std::move(w));
  }
  queued_.notify_one();
}

size_t TSelfRequestPool::Busy() const {
  std::lock_guard g(lock_);
  return jobs_.size() + running_;
}

void TSelfRequestPool::Run(TWorker* self) {
  std::unique_lock g(lock_);
  while (true) {
    queued_.wait(g, [this] { return stopped_ || !jobs_.empty(); });
    if (stopped_) return;
    TJob job = std::move(jobs_.front());
    jobs_.pop_front();
    ++running_;
    // Reset while lock_ is still held: Shutdown aborts under the same lock, so its abort cannot be
    // wiped out here.
    if (self->transport) self->transport->ResetAbort();
    g.unlock();
    std::optional<Json> result;
    // An exception leaving a thread function would end the process; caught here, it leaves result
    // empty and done still gets called.
    try {
      result = Send(self->transport.get(), job.path, job.token, job.body);
    } catch (const std::exception& e) {
      SynLog(sllWarning, FormatStr("zarnself: request % failed: %", job.path, e.what()));
    } catch (...) {
      SynLog(sllWarning, FormatStr("zarnself: request % failed", job.path));
    }
    g.lock();
    --running_;
    if (stopped_) return;
    if (job.done) {
      auto done = std::make_shared<TDone>(std::move(job.done));
      auto answer = std::make_shared<std::optional<Json>>(std::move(result));
      QPointer<QObject> guard = job.guard;
      // Queued to this object: dropped with it, so never after Shutdown's caller goes.
      QMetaObject::invokeMethod(
          this, [this, done, answer, guard] {
            // The flag is copied and the lock released before done runs, since done may call
            // Submit, which takes the same non-recursive mutex.
            bool stopped;
            {
              std::lock_guard l(lock_);
              stopped = stopped_;
            }
            if (guard && !stopped) (*done)(std::move(*answer));
          },
          Qt::QueuedConnection);
    }
  }
}

void TSelfRequestPool::Shutdown() {
  std::vector<std::unique_ptr<TWorker>> workers;
  {
    std::lock_guard g(lock_);
    stopped_ = true;
    jobs_.clear();
    for (auto& w : workers_)
      if (w->transport) w->transport->Abort();
    // Taken out of the member so the joins run without lock_, which a finishing worker needs; a
    // second call, as from the destructor, finds nothing to join.
    workers.swap(workers_);
  }
  queued_.notify_all();
  for (auto& w : workers)
    if (w->thread.joinable()) w->thread.join();
}

}  // namespace zarn
