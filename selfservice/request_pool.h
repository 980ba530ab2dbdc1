// One-shot requests of zarnself to the local service (actions, list refetches,
// catalogue updates, icon downloads), run by a small pool of workers so the
// window never waits on the network. Each job carries copies of its inputs;
// its completion runs in the GUI thread, and only while its guard object lives.
#pragma once

#include <QObject>
#include <QPointer>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/zarn_json.h"

namespace zarn {

class IHttpAbortableTransport;

class TSelfRequestPool : public QObject {
 public:
  // The answer parsed as JSON; nothing for an empty or failed answer.
  using TDone = std::function<void(std::optional<Json> result)>;
  // How one request is sent (the local-service client; replaced in tests).
  using TSend = std::function<std::optional<Json>(IHttpAbortableTransport* transport, const std::string& path,
                                                  const std::string& token, const std::string& body)>;

  explicit TSelfRequestPool(int workers = 4, QObject* parent = nullptr);
  ~TSelfRequestPool() override;

  // A GET (a POST of JSON when body is not empty); an empty token is fetched by
  // the worker. done may be empty.
  void Submit(std::string path, std::string body, std::string token, QPointer<QObject> guard, TDone done);
  // Drops queued jobs, cuts running ones and waits for the workers; later
  // submissions are dropped. Completions not yet run never run.
  void Shutdown();
  // Jobs queued or running.
  size_t Busy() const;

  TSend Send;

 private:
  struct TJob {
    std::string path, body, token;
    QPointer<QObject> guard;
    TDone done;
  };
  struct TWorker {
    std::thread thread;
    std::unique_ptr<IHttpAbortableTransport> transport;
  };
  void Run(TWorker* self);

  const int maxWorkers_;
  mutable std::mutex lock_;
  std::condition_variable queued_;
  std::deque<TJob> jobs_;
  std::vector<std::unique_ptr<TWorker>> workers_;
  size_t running_ = 0;
  bool stopped_ = false;
};

// The local-service request of a pool job.
std::optional<Json> SendLocalServiceRequest(IHttpAbortableTransport* transport, const std::string& path,
                                            const std::string& token, const std::string& body);

}  // namespace zarn
