// bench_server PKI-DIR serve          : the fake management server; prints its port
// bench_server PKI-DIR ping PORT N    : N sequential JsonGet("ping") on one connection; prints
//                                       the count of JSON answers
// bench_server PKI-DIR trigger PORT N : TriggerHostAction for N hosts
// bench_server PKI-DIR upload PORT F  : UploadFile(F) with an empty hash
// ping, trigger and upload print their time (after the log-on) as BENCH_SECONDS= on stderr.
// bench_server PKI-DIR cancel PORT F  : UploadFile(F) cancelled while hashing; prints the
//                                       ms from the cancel to the return, and the message
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "connections/mgmt_server_api.h"
#include "connections/uzarnserverconnection.h"
#include "crypto/uzarnsigner.h"
#include "tests/fakes/fake_mgmt_server.h"

using namespace zarn;

namespace {
// Cancelled from another thread; counts the hash progress seen.
class CancelNotification : public IProgressNotification {
 public:
  std::shared_ptr<IProgressNotification> NewStep(const std::string&, const std::string&, int64_t) override {
    return nullptr;
  }
  bool GetCanceled() const override { return canceled; }
  void SetCanceled(bool value) override { canceled = value; }
  void UpdateProgress(int64_t position, int64_t) override { percent = position; }
  void Progress(const std::string&, int64_t, int64_t) override {}
  void Finish() override {}
  std::atomic<bool> canceled{false};
  std::atomic<int64_t> percent{0};
};
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string mode = argv[2];
  fakes::TestPki pki;
  if (mode == "serve") {
    pki = fakes::TestPki::Create(argv[1]);
    fakes::FakeMgmtServer server(pki);
    fakes::FakeMgmtUser admin;
    admin.password = "bench-password";
    server.AddUser("admin", admin);
    std::cout << server.Port() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "connections") std::cout << server.ConnectionCount() << std::endl;
      if (line == "clear") server.ClearLog();
      if (line == "requests") std::cout << server.Log().size() << std::endl;
      if (line == "uploaded") {
        auto ups = server.Uploads();
        std::cout << (ups.empty() ? "none" : ups.back().sha256) << std::endl;
      }
    }
    return 0;
  }
  if (argc < 5) return 2;
  // The files the serving process made.
  std::string dir = argv[1];
  pki.caCert = dir + "/ca.pem";
  pki.clientCert = dir + "/client.pem";
  pki.clientKey = dir + "/client.key";
  auto cancel = std::make_shared<CancelNotification>();
  auto s = TZarnServer::Create(mode == "cancel" ? cancel : nullptr);
  s->SetZarnServerURL(std::string("https://127.0.0.1:") + argv[3]);
  s->SetServerCABundle(pki.caCert);
  int n = mode == "upload" || mode == "cancel" ? 0 : std::atoi(argv[4]);
  auto start = std::chrono::steady_clock::now();
  int answers = 0;
  if (mode == "ping") {
    for (int i = 0; i < n; ++i) answers += s->JsonGet(mgmtapi::kPing).is_object() ? 1 : 0;
  } else if (mode == "upload") {
    s->SetSessionUser("admin");
    std::string error, result, message;
    if (!s->Login(zlmPassword, error, false, "bench-password")) {
      std::cerr << error << std::endl;
      return 1;
    }
    start = std::chrono::steady_clock::now();
    if (!s->UploadFile(argv[4], result, message)) {
      std::cerr << message << std::endl;
      return 1;
    }
  } else if (mode == "cancel") {
    // Cancelled a tenth of the way into the hash; no log-on, so any request is the upload's.
    std::chrono::steady_clock::time_point canceledAt;
    std::atomic<bool> finished{false};
    std::thread canceler([&] {
      while (cancel->percent < 10 && !finished) std::this_thread::sleep_for(std::chrono::microseconds(200));
      canceledAt = std::chrono::steady_clock::now();
      cancel->SetCanceled(true);
    });
    std::string result, message;
    bool ok = s->UploadFile(argv[4], result, message);
    auto end = std::chrono::steady_clock::now();
    finished = true;
    canceler.join();
    std::cout << std::chrono::duration_cast<std::chrono::microseconds>(end - canceledAt).count() / 1000.0 << "\n"
              << (ok ? "true" : "false") << ": " << message << std::endl;
    return 0;
  } else if (mode == "trigger") {
    s->SetSessionUser("admin");
    std::string error;
    if (!s->Login(zlmPassword, error, false, "bench-password")) {
      std::cerr << error << std::endl;
      return 1;
    }
    auto signer = TZarnSigner::Create(TRSAPrivateKey::CreateFromFile(pki.clientKey), ChainLoadFromFile(pki.clientCert));
    Json hosts = Json::array();
    for (int i = 0; i < n; ++i) hosts.push_back("host-" + std::to_string(i));
    start = std::chrono::steady_clock::now();
    std::string message;
    s->TriggerHostAction(hosts, "trigger_update", nullptr, "done", "Failed: %", signer.get(), message);
    if (message.rfind("Triggered", 0) != 0) {
      std::cerr << message << std::endl;
      return 1;
    }
  }
  std::cerr << "BENCH_SECONDS=" << std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
            << std::endl;
  if (mode == "ping") std::cout << answers << std::endl;
  return 0;
}
