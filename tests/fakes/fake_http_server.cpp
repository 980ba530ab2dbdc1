/*
 * Runs a scriptable HTTP or HTTPS server on top of httplib and makes the certificates for it with
 * the openssl command. All routes lead to Impl::Handle, which logs the request and looks for an
 * answer in a fixed order: a script for the path, a generated pattern, a file of the served
 * folder, then 404. Larger effects such as delays, dropped connections and slow sending are
 * applied while the answer goes out. Handlers run on httplib's threads, so scripts and log are
 * shared with the test under Impl::lock.
 */
#include "tests/fakes/fake_http_server.h"

#include <httplib.h>
#include <strings.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

namespace zarn::fakes {

namespace {

void Run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Makes a key and a request, then lets the CA sign it. The names and usage come from the .ext file
// given at signing, because "openssl x509 -req" does not take extensions over from the request by
// default. The CA files must exist already.
void MakeLeaf(const std::string& dir, const std::string& name, const std::string& san, const std::string& ext,
              const TestPki& pki) {
  std::string base = dir + "/" + name;
  WriteFile(base + ".ext", "subjectAltName=" + san + "\n" + ext);
  Run("openssl req -newkey rsa:2048 -nodes -subj /CN=" + name + " -keyout " + base + ".key -out " + base + ".csr");
  Run("openssl x509 -req -in " + base + ".csr -CA " + pki.caCert + " -CAkey " + pki.caKey +
      " -CAcreateserial -days 2 -sha256 -extfile " + base + ".ext -out " + base + ".pem");
}

}  // namespace

TestPki TestPki::Create(const std::string& dir) {
  TestPki p;
  p.dir = dir;
  Run("mkdir -p " + dir);
  p.caCert = dir + "/ca.pem";
  p.caKey = dir + "/ca.key";
  Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=zarn-test-ca -keyout " + p.caKey +
      " -out " + p.caCert + " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign");
  MakeLeaf(dir, "server", "IP:127.0.0.1,DNS:localhost", "extendedKeyUsage=serverAuth\n", p);
  // Signed by the same CA as the server certificate, so a client that trusts the CA fails on the
  // host name alone.
  MakeLeaf(dir, "wronghost", "DNS:wrong.invalid", "extendedKeyUsage=serverAuth\n", p);
  MakeLeaf(dir, "client", "DNS:client.invalid", "extendedKeyUsage=clientAuth\n", p);
  p.serverCert = dir + "/server.pem";
  p.serverKey = dir + "/server.key";
  p.wrongHostCert = dir + "/wronghost.pem";
  p.wrongHostKey = dir + "/wronghost.key";
  p.clientCert = dir + "/client.pem";
  p.clientKey = dir + "/client.key";
  p.clientKeyEncrypted = dir + "/client-enc.key";
  // Needs client.key, which MakeLeaf has written above.
  Run("openssl pkey -in " + p.clientKey + " -aes256 -passout pass:" + kClientKeyPassword + " -out " +
      p.clientKeyEncrypted);
  p.selfSignedCert = dir + "/self.pem";
  p.selfSignedKey = dir + "/self.key";
  // Carries the right address, so what a client can object to is the missing trust and not the
  // name.
  Run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=self -keyout " + p.selfSignedKey + " -out " +
      p.selfSignedCert + " -addext subjectAltName=IP:127.0.0.1");
  return p;
}

// Each byte depends on its absolute offset alone, so a part of a body can be checked without the
// rest. Offset 0 gives 0; offset 1 gives 2654435761 >> 11 = 1296111, whose low byte is 0xEF.
void PatternBytes(int64_t offset, char* out, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    uint64_t x = static_cast<uint64_t>(offset) + i;
    out[i] = static_cast<char>((x * 2654435761u >> 11) ^ (x >> 9));
  }
}

std::string FakeRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return "";
}

// Tells a header sent with an empty value from an absent one, which Header() cannot.
bool FakeRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

struct FakeHttpServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  mutable std::mutex lock;
  std::map<std::string, std::vector<FakeAnswer>> scripts;
  // Index of the next answer per path. It keeps growing past the end of the script and is clamped
  // where it is used.
  std::map<std::string, size_t> next;
  std::vector<FakeRequest> log;
  std::string folder;

  void Handle(const httplib::Request& req, httplib::Response& res) {
    FakeRequest logged{req.method, req.path, req.body, {}};
    for (const auto& [k, v] : req.headers) logged.headers.emplace_back(k, v);
    // Handled before the request is logged, so reading the log does not change it.
    if (req.path == "/__fake/log") {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      std::lock_guard g(lock);
      for (const auto& r : log) {
        nlohmann::ordered_json h = nlohmann::ordered_json::object();
        // A header name repeated in the same spelling keeps its last value here; Log() returns
        // them all.
        for (const auto& [k, v] : r.headers) h[k] = v;
        arr.push_back({{"method", r.method}, {"path", r.path}, {"headers", h}});
      }
      res.set_content(arr.dump(), "application/json");
      return;
    }
    FakeAnswer a;
    bool found = false;
    {
      std::lock_guard g(lock);
      log.push_back(logged);
      auto it = scripts.find(req.path);
      if (it != scripts.end() && !it->second.empty()) {
        size_t& n = next[req.path];
        // With two answers the third request has n = 2, clamped to 1, so the last answer repeats.
        // The answer is copied, so the lock is free during delays and sending.
        a = it->second[std::min(n, it->second.size() - 1)];
        ++n;
        found = true;
      }
    }
    if (!found && req.path.rfind("/__fake/pattern/", 0) == 0) {
      // 16 is the length of "/__fake/pattern/", so "/__fake/pattern/1000" asks for 1000 bytes.
      // Text that is no number gives 0 and an empty body.
      a.patternSize = std::atoll(req.path.c_str() + 16);
      found = true;
    }
    // A path containing ".." is not looked up in the folder and ends in the 404 below.
    if (!found && !folder.empty() && req.path.find("..") == std::string::npos) {
      std::ifstream f(folder + req.path, std::ios::binary);
      if (f) {
        a.body.assign(std::istreambuf_iterator<char>(f), {});
        found = true;
        // Served files carry their date, as a static web server sends it.
        struct stat st {};
        if (::stat((folder + req.path).c_str(), &st) == 0) {
          char date[64];
          struct tm tm {};
          gmtime_r(&st.st_mtime, &tm);
          std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
          a.headers.emplace_back("Last-Modified", date);
        }
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("<html><body><h1>Not Found</h1></body></html>", "text/html");
      return;
    }
    if (a.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delayMs));
    if (!a.redirectTo.empty()) {
      // Another scripted status, such as 307, is kept. Headers and body of the answer are still
      // sent.
      res.status = a.status == 200 ? 302 : a.status;
      res.set_header("Location", a.redirectTo);
    } else if (a.status == 200 && !req.ranges.empty()) {
      // httplib has parsed the ranges already and would cut the body by them; clearing them makes
      // it send the whole.
      if (a.ignoreRange) const_cast<httplib::Request&>(req).ranges.clear();
      else res.status = 206;  // httplib cuts the body to the range
    } else {
      res.status = a.status;
    }
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    // Shared, because the provider below runs after this function has returned.
    auto body = std::make_shared<std::string>(std::move(a.body));
    int64_t size = a.patternSize >= 0 ? a.patternSize : static_cast<int64_t>(body->size());
    // These answers skip the provider, so dropAfter and the trickle settings do not affect them.
    if (size == 0 || req.method == "HEAD" || res.status == 204 || res.status == 304) {
      res.set_content(*body, a.contentType);
      return;
    }
    int64_t pattern = a.patternSize;
    int64_t dropAfter = a.dropAfter;
    int trickleBytes = a.trickleBytes, trickleMs = a.trickleMs;
    res.set_content_provider(
        static_cast<size_t>(size), a.contentType,
        [body, pattern, dropAfter, trickleBytes, trickleMs](size_t offset, size_t length, httplib::DataSink& sink) {
          std::vector<char> buf(256 * 1024);
          size_t end = offset + length;
          while (offset < end) {
            size_t n = std::min(buf.size(), end - offset);
            if (trickleBytes > 0) n = std::min(n, static_cast<size_t>(trickleBytes));
            if (dropAfter >= 0) {
              // Offsets count from the start of the full body, also for a range. With dropAfter
              // 1000, a range starting at 600 gets 400 bytes before the false return ends the
              // transfer, and one starting at 1000 gets none.
              if (static_cast<int64_t>(offset) >= dropAfter) return false;
              n = std::min(n, static_cast<size_t>(dropAfter - static_cast<int64_t>(offset)));
            }
            if (pattern >= 0) PatternBytes(static_cast<int64_t>(offset), buf.data(), n);
            else std::memcpy(buf.data(), body->data() + offset, n);
            if (!sink.write(buf.data(), n)) return false;
            offset += n;
            if (trickleMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs));
          }
          return true;
        });
  }
};

FakeHttpServer::FakeHttpServer(const FakeTlsOptions* tls, const std::string& address)
    : impl_(std::make_unique<Impl>()), address_(address) {
  if (tls) {
    impl_->server = std::make_unique<httplib::SSLServer>(
        tls->certFile.c_str(), tls->keyFile.c_str(), tls->clientCaFile.empty() ? nullptr : tls->clientCaFile.c_str());
    if (!impl_->server->is_valid()) throw std::runtime_error("fake server: bad TLS material");
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->Handle(req, res); };
  impl_->server->Get(".*", handler);
  impl_->server->Post(".*", handler);
  impl_->server->Put(".*", handler);
  impl_->server->Delete(".*", handler);
  impl_->server->set_keep_alive_max_count(100);
  port_ = impl_->server->bind_to_any_port(address_);
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind");
  // The port is bound already; the wait that follows makes the constructor return once the server
  // is running, so a test can connect at once.
  impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
  while (!impl_->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

// May be called repeatedly: after the join the thread is no longer joinable. The log stays
// readable afterwards.
void FakeHttpServer::Stop() {
  if (impl_->thread.joinable()) {
    impl_->server->stop();
    impl_->thread.join();
  }
}

// Replaces an earlier script of the path and starts again at its first answer.
void FakeHttpServer::Script(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard g(impl_->lock);
  impl_->scripts[path] = std::move(answers);
  impl_->next[path] = 0;
}

void FakeHttpServer::ServeFolder(const std::string& dir) {
  std::lock_guard g(impl_->lock);
  impl_->folder = dir;
}

std::string FakeHttpServer::Url(const std::string& path) const {
  bool tls = dynamic_cast<httplib::SSLServer*>(impl_->server.get()) != nullptr;
  return std::string(tls ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_) + path;
}

std::vector<FakeRequest> FakeHttpServer::Log() const {
  std::lock_guard g(impl_->lock);
  return impl_->log;
}

void FakeHttpServer::ClearLog() {
  std::lock_guard g(impl_->lock);
  impl_->log.clear();
}

}  // namespace zarn::fakes
