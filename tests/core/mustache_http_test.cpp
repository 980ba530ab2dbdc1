// HTTP helpers against local fakes. The connections library installs the real
// transport; here a small cpp-httplib client fills the hook the same way.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/http_fetch_hook.h"
#include "core/uzarnmustache.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

// Splits the URL into the origin, which httplib::Client takes, and the path, which the request
// call takes. The search for the slash starts three characters after the scheme's end, past "://",
// so the slashes of the scheme itself are not taken for the path.
THttpFetchResponse TestTransport(const THttpFetchRequest& request) {
  size_t schemeEnd = request.url.find("://");
  size_t pathStart = request.url.find('/', schemeEnd + 3);
  std::string origin = request.url.substr(0, pathStart);
  // Without a slash after the host pathStart is npos: the origin is then the whole URL, and the
  // path becomes "/" because a request needs one.
  std::string path = pathStart == std::string::npos ? "/" : request.url.substr(pathStart);
  httplib::Client client(origin);
  client.enable_server_certificate_verification(request.verifyCert);
  // The same limit applies to connecting, reading and writing separately, so it is not one budget
  // for the whole request.
  auto timeout = std::chrono::milliseconds(request.timeoutMs);
  client.set_connection_timeout(timeout);
  client.set_read_timeout(timeout);
  client.set_write_timeout(timeout);
  httplib::Headers headers = {{"Accept", request.accept}};
  httplib::Result result = request.method == "POST"
                               ? client.Post(path, headers, request.body, request.contentType)
                               : client.Get(path, headers);
  // An empty result means no HTTP answer came at all, such as a refused connection, a time-out or
  // a rejected certificate. A 404 is an answer and goes back through the status field instead.
  if (!result) throw EZarnException("Http client error: " + httplib::to_string(result.error()));
  return {result->status, result->get_header_value("Content-Type"), result->body};
}

// Shares one plain HTTP server, run on its own thread, among the tests of the suite. The members
// are static because the suite-level setup and teardown are static and run once.
class MustacheHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SetHttpFetchHook(TestTransport);
    server_ = new httplib::Server;
    Routes(*server_);
    // The system picks a free port. Binding comes before the thread starts, so port_ is known
    // before a test builds a URL from it.
    port_ = server_->bind_to_any_port("127.0.0.1");
    thread_ = new std::thread([] { server_->listen_after_bind(); });
    WaitRunning(*server_);
  }
  // The thread runs inside server_, so the server must be stopped and the thread joined before
  // either object is deleted.
  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    SetHttpFetchHook(nullptr);
  }
  // stop() before the accept loop runs would leave the loop running for good.
  static void WaitRunning(httplib::Server& s) {
    while (!s.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  static void Routes(httplib::Server& s) {
    s.Get("/doc", [](const httplib::Request& req, httplib::Response& res) {
      // Sends the Accept header back inside the JSON, which lets a test see what the helper asked
      // for.
      res.set_content(R"({"k":"member","accept":")" + req.get_header_value("Accept") + "\"}",
                      "application/json; charset=utf-8");
    });
    s.Get("/broken", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("{not json", "application/json");
    });
    s.Get("/text", [](const httplib::Request&, httplib::Response& res) { res.set_content("plain <b>", "text/plain"); });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("nope", "text/plain");
    });
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      res.set_content("late", "text/plain");
    });
    // The request body is pasted in without quotes, so a JSON body becomes a nested value: {"x":1}
    // can be read as body.x, and 2 comes back as a number.
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(R"({"type":")" + req.get_header_value("Content-Type") + R"(","body":)" + req.body + "}",
                      "application/json");
    });
  }
  static std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  static std::string Render(const std::string& templ, const Json& data) {
    return TZarnMustache::Parse(templ)->Render(data, nullptr, false);
  }

  static inline httplib::Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int port_ = 0;
};

// In the section form the parsed answer becomes the context, so k and accept resolve inside it.
// The charset after the media type must not keep the body from being read as JSON.
TEST_F(MustacheHttp, JsonAnswerIsADocument) {
  Json data = {{"u", Url("/doc")}};
  EXPECT_EQ(Render("{{#HTTPGET u}}{{k}} {{accept}}{{/HTTPGET}}", data), "member application/json");
  // Several arguments are joined into one URL; a string, a number and a quoted literal are mixed
  // here.
  Json parts = {{"a", "http://127.0.0.1:"}, {"p", port_}};
  EXPECT_EQ(Render("{{#HTTPGET a,p,\"/doc\"}}{{k}}{{/HTTPGET}}", parts), "member");
}

// The inline form prints the body unescaped, and a body that fails to parse stays text despite its
// JSON content type. A 404 and a refused connection both render as nothing.
TEST_F(MustacheHttp, OtherAnswers) {
  Json data = {{"broken", Url("/broken")}, {"text", Url("/text")}, {"missing", Url("/missing")},
               {"closed", "http://127.0.0.1:1/x"}};
  EXPECT_EQ(Render("{{HTTPGET broken}}|{{HTTPGET text}}|[{{HTTPGET missing}}]|[{{HTTPGET closed}}]", data),
            "{not json|plain <b>|[]|[]");
}

TEST_F(MustacheHttp, PostSendsJson) {
  // b is a string holding JSON, not an object, and must arrive as it stands for body.x to give 1.
  Json data = {{"u", Url("/echo")}, {"b", R"({"x":1})"}};
  EXPECT_EQ(Render("{{#HTTPPOST u,b}}{{type}} {{body.x}}{{/HTTPPOST}}", data), "application/json 1");
}

TEST_F(MustacheHttp, SlowServerGivesNullWithinTheTimeout) {
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Render("[{{HTTPGET u}}]", {{"u", Url("/slow")}}), "[]");
  // The route sleeps five seconds, so finishing within 1.2 shows that the client gave up rather
  // than waited for the answer.
  EXPECT_LE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1200));
}

TEST_F(MustacheHttp, WithoutTransportTheHelperGivesNull) {
  SetHttpFetchHook(nullptr);
  EXPECT_THROW(HttpFetch({}), EZarnException);
  EXPECT_EQ(Render("[{{HTTPGET u}}]", {{"u", Url("/doc")}}), "[]");
  // The hook is shared by the whole process, so it must be put back or the tests that run after
  // this one would have no transport.
  SetHttpFetchHook(TestTransport);
}

// The certificate is self-signed, so verification must fail. The SAFE helpers therefore render
// nothing, while the plain ones reach the same server and get its answer.
TEST_F(MustacheHttp, SafeVariantsVerifyTheCertificate) {
  test::TempDir dir;
  std::string cert = dir / "cert.pem", key = dir / "key.pem";
  test::ProcessResult made = test::RunProgram(
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
       "-days", "1", "-keyout", key, "-out", cert},
      {{"PATH", "/usr/bin:/bin"}});
  ASSERT_EQ(made.status, 0) << made.err;
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  ASSERT_TRUE(tls.is_valid());
  Routes(tls);
  int port = tls.bind_to_any_port("127.0.0.1");
  // The thread uses tls by reference, so it has to be joined before tls goes out of scope. From
  // here to the join only EXPECT is used: an ASSERT would return early and destroy a joinable
  // thread, which ends the program.
  std::thread thread([&] { tls.listen_after_bind(); });
  WaitRunning(tls);
  std::string base = "https://127.0.0.1:" + std::to_string(port);
  Json data = {{"u", base + "/doc"}, {"p", base + "/echo"}, {"b", "2"}};
  EXPECT_EQ(Render("[{{HTTPGETSAFE u}}]", data), "[]");
  EXPECT_EQ(Render("{{#HTTPGET u}}{{k}}{{/HTTPGET}}", data), "member");
  EXPECT_EQ(Render("[{{HTTPPOSTSAFE p,b}}]", data), "[]");
  EXPECT_EQ(Render("{{#HTTPPOST p,b}}{{body}}{{/HTTPPOST}}", data), "2");
  tls.stop();
  thread.join();
}

}  // namespace
}  // namespace zarn
