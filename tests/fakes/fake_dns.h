// A name server on 127.0.0.1 (UDP, a free port) that answers each query as told:
// by the query's position in a list, or by the name asked.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::test {

class FakeDns {
 public:
  // Srv: three SRV records (dc1/dc2/dc3.example.org); Cname: "real.example.org";
  // Truncated: an answer cut inside its records; Garbage: bytes that are no answer;
  // Empty: no records.
  enum Mode { Srv, Truncated, Cname, Garbage, Empty };
  // The n-th query gets modes[n]; later ones Garbage.
  explicit FakeDns(std::vector<Mode> modes);
  // A query for a listed name (without the final dot, any case) gets its mode;
  // others Empty.
  explicit FakeDns(std::map<std::string, Mode> byName);
  // Scripted answers by name (without the final dot, any case): SRV records
  // (target, port) and IPv4 addresses ("127.0.0.1"); any other name gets none.
  struct Script {
    std::map<std::string, std::vector<std::pair<std::string, int>>> srv;
    std::map<std::string, std::string> a;
  };
  explicit FakeDns(Script script);
  ~FakeDns();
  FakeDns(const FakeDns&) = delete;
  FakeDns& operator=(const FakeDns&) = delete;

  int port() const { return port_; }
  // The names asked so far, in order.
  std::vector<std::string> Queries();

 private:
  void Start();
  void Serve();
  Mode ModeFor(const std::string& name);
  std::string ScriptedAnswer(const std::string& query, const std::string& name);

  std::vector<Mode> modes_;
  std::map<std::string, Mode> byName_;
  bool useNames_ = false;
  bool scripted_ = false;
  Script script_;
  size_t served_ = 0;
  std::mutex lock_;
  std::vector<std::string> queries_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace zarn::test
