/*
 * Runs the HTTP request functions against local fake servers and checks both the returned response
 * and what the server logged. Plain requests come first, then redirects, time-outs and the 401
 * callback, then TLS with generated certificates. HTTP error statuses come back as responses,
 * whereas bad URLs, failed connections and refused certificates raise. Several TLS tests install
 * process-wide hooks or settings, which have to be taken down again before the locals they refer
 * to go away.
 */
#include <gtest/gtest.h>

#include "connections/uZarnHttpUtils.h"

#include <sys/stat.h>

#include <cstdlib>

#include "connections/server_session.h"
#include "core/zarncommon.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using fakes::FakeAnswer;
using fakes::FakeHttpServer;
using fakes::TestPki;

// One PKI per binary: key generation is the slow part.
const TestPki& Pki() {
  // Both statics are built on the first call. The directory is declared before the PKI, so it is
  // destroyed after it and the key files stay on disk as long as the PKI object lives.
  static test::TempDir dir;
  static TestPki pki = TestPki::Create(dir / "pki");
  return pki;
}

TEST(HttpRequest, GetReturnsStatusBodyAndHeadersOfFinalAnswer) {
  FakeHttpServer server;
  FakeAnswer a;
  a.body = R"({"a":1})";
  a.contentType = "application/json";
  a.headers = {{"X-Test", "yes"}};
  server.Script("/doc", a);
  THttpResponse r = HttpGetRequest(server.Url("/doc?q=1"));
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Content, R"({"a":1})");
  // The size is that of the body text: {"a":1} has seven characters.
  EXPECT_EQ(HttpResponseSize(r), 7);
  EXPECT_TRUE(HttpResponseIsJson(r));
  EXPECT_EQ(HttpResponseAsDocVariant(r)["a"], 1);
  // The server sent "X-Test"; the lookup ignores case.
  EXPECT_EQ(HttpResponseHeader(r, "x-test"), "yes");
  EXPECT_EQ(r.Url, server.Url("/doc?q=1"));
  // Referer is scheme and host only, without the port.
  EXPECT_EQ(server.Log().at(0).Header("Referer"), "http://127.0.0.1");
}

TEST(HttpRequest, ErrorStatusesAreReturnedNotRaised) {
  FakeHttpServer server;
  // A status outside the standard classes, 666, comes through unchanged like the others. Callers
  // that want an exception pass the response to RaiseOnHttpError.
  for (int status : {404, 500, 666}) {
    FakeAnswer a;
    a.status = status;
    a.body = "<html><body><p>bad &amp; worse</p></body></html>";
    server.Script("/e" + std::to_string(status), a);
    THttpResponse r = HttpGetRequest(server.Url("/e" + std::to_string(status)));
    EXPECT_EQ(r.StatusCode, status);
  }
}

TEST(HttpRequest, PostSendsBodyContentTypeAndBasicAuth) {
  FakeHttpServer server;
  server.Script("/api", fakes::Answer(201, "ok"));
  THttpResponse r = HttpPostRequest(server.Url("/api"), R"({"x":2})", "POST", "", "bob", "s3cret", "", "application/json");
  EXPECT_EQ(r.StatusCode, 201);
  auto req = server.Log().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.body, R"({"x":2})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  // The Base64 text is "bob:s3cret", the user and password arguments joined by a colon.
  EXPECT_EQ(req.Header("Authorization"), "Basic Ym9iOnMzY3JldA==");
}

TEST(HttpRequest, UnsupportedMethodAndBadUrlRaise) {
  EXPECT_THROW(HttpGetRequest("http://127.0.0.1:1/x", "", "PUT"), Exception);
  try {
    HttpGetRequest("not a url");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "not a url is not a valid URL");
  }
}

TEST(HttpRequest, ConnectionFailureRaises) {
  FakeHttpServer server;
  // The port is read while the server still runs. After Stop nothing of this test listens there,
  // so the request meets a closed port instead of an answer.
  int port = server.Port();
  server.Stop();
  EXPECT_THROW(HttpGetRequest("http://127.0.0.1:" + std::to_string(port) + "/x", "", "GET", "", "", nullptr, "",
                              "", 2000),
               Exception);
}

TEST(HttpRequest, FileUrlIsReadFromDiskWith404WhenMissing) {
  test::TempDir dir;
  test::WriteFile(dir / "f.txt", "hello");
  EXPECT_EQ(HttpGetRequest("file://" + dir.path() + "/f.txt").Content, "hello");
  THttpResponse head = HttpGetRequest("file://" + dir.path() + "/f.txt", "", "HEAD");
  // HEAD on a file URL reports the size of "hello", 5, and leaves Content empty, as a web server
  // would do.
  EXPECT_EQ(head.ContentLength, 5);
  EXPECT_EQ(head.Content, "");
  // A missing file gives a 404 response, not an exception, so callers can treat file and HTTP URLs
  // alike.
  EXPECT_EQ(HttpGetRequest("file://" + dir.path() + "/none").StatusCode, 404);
}

TEST(HttpRedirect, CredentialsAndCookiesStayWithTheFirstOrigin) {
  FakeHttpServer a, b;
  FakeAnswer toB;
  toB.redirectTo = b.Url("/landing");
  a.Script("/start", toB);
  FakeAnswer landing = fakes::Answer(200, "at b");
  landing.headers = {{"Set-Cookie", "bsid=fromb; Path=/"}};
  b.Script("/landing", landing);
  a.Script("/again", fakes::Answer(200, "at a"));

  TZarnServerSession session;
  session.CookieManager().SetCookiesFromHeaders(a.Url("/"), "Set-Cookie: sid=abc; Path=/");
  // The user and password travel in the URL itself, so they must become an Authorization header
  // for the first server and be forgotten at the hop to the second.
  THttpResponse r = HttpGetRequest("http://u:p@127.0.0.1:" + std::to_string(a.Port()) + "/start", "", "GET", "",
                                   "", &session);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Content, "at b");
  // The size is asserted, not just expected, because the lines below index the log and would read
  // past its end if no request had arrived.
  ASSERT_EQ(a.Log().size(), 1u);
  EXPECT_TRUE(a.Log()[0].HasHeader("Authorization"));
  EXPECT_EQ(a.Log()[0].Header("Cookie"), "sid=abc");
  ASSERT_EQ(b.Log().size(), 1u);
  EXPECT_FALSE(b.Log()[0].HasHeader("Authorization"));
  EXPECT_FALSE(b.Log()[0].HasHeader("Cookie"));

  // B's cookie is stored under B's host and port-less host name; A is 127.0.0.1 too,
  // so the cookie host alone cannot tell them apart: it must not reach A's request.
  HttpGetRequest(a.Url("/again"), "", "GET", "", "", &session);
  EXPECT_EQ(a.Log().back().Header("Cookie").find("bsid"), std::string::npos);
}

TEST(HttpRedirect, NonHttpSchemeAndLoopsRaise) {
  FakeHttpServer server;
  FakeAnswer toFile;
  // Following this target would turn a remote answer into a local file read. The check on the
  // message also makes sure that no line of the file ends up in the error text.
  toFile.redirectTo = "file:///etc/passwd";
  server.Script("/file", toFile);
  FakeAnswer loop;
  // A relative target is resolved against the URL just asked, so this answer sends the client back
  // to itself.
  loop.redirectTo = "/loop";
  server.Script("/loop", loop);
  try {
    HttpGetRequest(server.Url("/file"));
    FAIL() << "redirect to file: followed";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()).find("root:"), std::string::npos);
  }
  EXPECT_THROW(HttpGetRequest(server.Url("/loop")), Exception);
  // The leading 1 is the request for /file, whose redirection caused no further request to the
  // server.
  EXPECT_EQ(server.Log().size(), 1u + 5u);  // the first ask and four redirections
}

TEST(HttpRedirect, SeeOtherTurnsPostIntoGet) {
  FakeHttpServer server;
  FakeAnswer see;
  // With 303 the result is to be fetched from another address, so the second request drops the
  // POST method.
  see.status = 303;
  see.redirectTo = "/result";
  server.Script("/form", see);
  server.Script("/result", fakes::Answer(200, "done"));
  THttpResponse r = HttpPostRequest(server.Url("/form"), "a=1");
  EXPECT_EQ(r.Content, "done");
  EXPECT_EQ(server.Log().at(1).method, "GET");
}

TEST(HttpRequest, TrickleBeyondTheTimeoutFails) {
  FakeHttpServer server;
  FakeAnswer slow = fakes::Answer(200, std::string(64, 'x'));
  slow.delayMs = 3000;  // no byte at all for longer than the time-out
  server.Script("/slow", slow);
  EXPECT_THROW(HttpGetRequest(server.Url("/slow"), "", "GET", "", "", nullptr, "", "", 1000), Exception);

  // A slow but steady answer is not cut by the time-out: it is no cap on the whole transfer.
  FakeAnswer steady = fakes::Answer(200, std::string(40, 'y'));
  // 40 bytes in steps of 10 with 400 ms between them take longer than the 1000 ms time-out in
  // total, yet no single pause reaches it. Turning the time-out into a limit for the whole
  // transfer would break this case.
  steady.trickleBytes = 10;
  steady.trickleMs = 400;
  server.Script("/steady", steady);
  THttpResponse r = HttpGetRequest(server.Url("/steady"), "", "GET", "", "", nullptr, "", "", 1000);
  EXPECT_EQ(r.Content, std::string(40, 'y'));
}

TEST(HttpAuthorize, CallbackAnswersA401Once) {
  FakeHttpServer server;
  // A list of answers is served in order, one for each request: the first ask gets the 401 and the
  // repeated one the 200.
  server.Script("/p", std::vector<FakeAnswer>{fakes::Answer(401, "who?"), fakes::Answer(200, "in")});
  int calls = 0;
  THttpResponse r = HttpGetRequest(server.Url("/p"), "", "GET", "", "", nullptr, "", "", 0, {},
                                   [&](const THttpResponse& answer, std::string& header) {
                                     ++calls;
                                     EXPECT_EQ(answer.StatusCode, 401);
                                     // The callback supplies the complete header line, name
                                     // included. Returning true asks for the request to be sent
                                     // again with it.
                                     header = "Authorization: Bearer tok";
                                     return true;
                                   });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(r.Content, "in");
  EXPECT_EQ(server.Log().at(1).Header("Authorization"), "Bearer tok");
}

// ---- TLS

struct TlsCase {
  const char* name;
  int server;  // 0 test-CA cert, 1 self-signed, 2 wrong host
  std::string verify;  // "@ca" stands for the test CA path
  bool ok;
};

// GoogleTest finds this by argument lookup and prints the case name on failure; without it the
// parameter would be shown as raw bytes.
void PrintTo(const TlsCase& c, std::ostream* os) { *os << c.name; }

class HttpTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(HttpTls, VerifyCertRules) {
  const auto& c = GetParam();
  const auto& pki = Pki();
  fakes::FakeTlsOptions tls;
  // Certificate and key are picked by the same number because they must belong together: a server
  // given the key of another certificate could not complete a handshake.
  tls.certFile = c.server == 0 ? pki.serverCert : c.server == 1 ? pki.selfSignedCert : pki.wrongHostCert;
  tls.keyFile = c.server == 0 ? pki.serverKey : c.server == 1 ? pki.selfSignedKey : pki.wrongHostKey;
  FakeHttpServer server(&tls);
  server.Script("/x", fakes::Answer(200, "secure"));
  // The marker is replaced inside the test body, so building the parameter list needs no PKI and
  // listing the tests generates no keys.
  std::string verify = c.verify == "@ca" ? pki.caCert : c.verify;
  if (c.ok) {
    EXPECT_EQ(HttpGetRequest(server.Url("/x"), "", "GET", "", verify).Content, "secure");
  } else {
    EXPECT_THROW(HttpGetRequest(server.Url("/x"), "", "GET", "", verify), Exception);
  }
}

// "0" and "false" in any case turn off the issuer and the host name check, hence the passes for
// servers 1 and 2. A path checks against that CA and still refuses a wrong host. "1" refuses even
// the properly issued certificate, because the default bundle does not know the test CA. The last
// argument turns the case name into the test name, so names must be letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, HttpTls,
                         ::testing::Values(TlsCase{"FalseSkipsChecksOnSelfSigned", 1, "0", true},
                                           TlsCase{"FalseAnyCase", 2, "FaLsE", true},
                                           TlsCase{"CaPathPasses", 0, "@ca", true},
                                           TlsCase{"CaPathRefusesSelfSigned", 1, "@ca", false},
                                           TlsCase{"CaPathRefusesWrongHost", 2, "@ca", false},
                                           TlsCase{"TrueRefusesUnknownCa", 0, "1", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HttpTlsBundle, TrueTextUsesTheServerBundle) {
  const auto& pki = Pki();
  fakes::FakeTlsOptions tls{pki.serverCert, pki.serverKey, ""};
  FakeHttpServer server(&tls);
  server.Script("/x", fakes::Answer(200, "ok"));
  std::string askedUrl;
  // The provider receives the requested URL and returns the path of the bundle to verify with.
  // Here that is the test CA, without which the requests below would be refused.
  SetServerCABundleProvider([&](const std::string& url, const std::string&, int64_t maxAge) {
    askedUrl = url;
    EXPECT_EQ(maxAge, 3600);
    return pki.caCert;
  });
  for (const char* v : {"", "1", "TRUE"}) EXPECT_EQ(HttpGetRequest(server.Url("/x"), "", "GET", "", v).Content, "ok");
  // The provider is held outside this test and refers to the local askedUrl, so it must be removed
  // before the function returns.
  SetServerCABundleProvider({});
  EXPECT_EQ(askedUrl, server.Url("/x"));
}

TEST(HttpTlsBundle, TrueTextTrustsTheBundleOfTheBaseDirectory) {
  const auto& pki = Pki();
  test::TempDir base, temp;
  // mkdir creates one level at a time, so the parent has to come first.
  mkdir((base / "ssl").c_str(), 0755);
  mkdir((base / "ssl/server").c_str(), 0755);
  test::WriteFile(base / "ssl/server/cacert.pem", test::ReadFile(pki.caCert));
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  // Unset is kept as an empty string, which the end of the test turns back into unset.
  std::string oldTemp = getenv("TMPDIR") ? getenv("TMPDIR") : "";
  setenv("TMPDIR", temp.path().c_str(), 1);  // a stripped-bundle cache of its own
  SetZarnBaseDir(base.path());
  fakes::FakeTlsOptions tls{pki.serverCert, pki.serverKey, ""};
  FakeHttpServer server(&tls);
  server.Script("/x", fakes::Answer(200, "trusted"));
  EXPECT_EQ(HttpGetRequest(server.Url("/x"), "", "GET", "", "1").Content, "trusted");
  // The bundle below the base directory and the text "true" both count as the system bundle.
  // Another certificate file or a switched-off check does not.
  EXPECT_TRUE(IsSystemCABundle(base / "ssl/server/cacert.pem"));
  EXPECT_FALSE(IsSystemCABundle(pki.serverCert));
  EXPECT_TRUE(IsSystemCABundle("true"));
  EXPECT_FALSE(IsSystemCABundle("0"));

  // The same server with a certificate for another host still fails.
  fakes::FakeTlsOptions wrong{pki.wrongHostCert, pki.wrongHostKey, ""};
  FakeHttpServer other(&wrong);
  EXPECT_THROW(HttpGetRequest(other.Url("/x"), "", "GET", "", "1"), Exception);
  ResetZarnCommonCache();
  if (oldTemp.empty()) unsetenv("TMPDIR");
  else setenv("TMPDIR", oldTemp.c_str(), 1);
}

TEST(HttpTlsClientCert, ServerThatAsksGetsTheCertificate) {
  const auto& pki = Pki();
  // The third value makes the server demand a client certificate, which is why the first request
  // below, sent without one, fails. The earlier tests leave it empty.
  fakes::FakeTlsOptions tls{pki.serverCert, pki.serverKey, pki.caCert};
  FakeHttpServer server(&tls);
  server.Script("/x", fakes::Answer(200, "client ok"));
  std::string url = server.Url("/x");
  EXPECT_THROW(HttpGetRequest(url, "", "GET", "", pki.caCert), Exception);
  EXPECT_EQ(HttpGetRequest(url, "", "GET", "", pki.caCert, nullptr, pki.clientCert, pki.clientKey).Content,
            "client ok");
  // An encrypted key is opened with the password callback.
  auto password = [](const std::string&, std::string& pw) {
    pw = TestPki::kClientKeyPassword;
    return true;
  };
  EXPECT_EQ(HttpGetRequest(url, "", "GET", "", pki.caCert, nullptr, pki.clientCert, pki.clientKeyEncrypted, 0,
                           password)
                .Content,
            "client ok");
}

TEST(HttpTlsClientCert, WrongKeyPasswordIsReportedWithTheCertificatePath) {
  const auto& pki = Pki();
  fakes::FakeTlsOptions tls{pki.serverCert, pki.serverKey, pki.caCert};
  FakeHttpServer server(&tls);
  std::string reported;
  // The hook is global and writes to a local string, so it is cleared right after the request.
  OnBadPrivateKeyPassword = [&](const std::string& path) { reported = path; };
  auto wrong = [](const std::string&, std::string& pw) {
    pw = "nope";
    return true;
  };
  EXPECT_THROW(HttpGetRequest(server.Url("/x"), "", "GET", "", pki.caCert, nullptr, pki.clientCert,
                              pki.clientKeyEncrypted, 0, wrong),
               EZarnBadKeyPassword);
  OnBadPrivateKeyPassword = {};
  // The path handed over is that of the certificate, although the password belongs to the key
  // file.
  EXPECT_EQ(reported, pki.clientCert);
  // The key is opened before anything is sent, so the server sees no request at all.
  EXPECT_TRUE(server.Log().empty());
}

TEST(HttpTlsContext, ReadsVerifyCertValues) {
  // No context is made for a plain http URL, nor for one that cannot be parsed. Both give an empty
  // optional instead of an exception.
  EXPECT_FALSE(InitHttpTlsContext("http://h/x", "1", "", "", {}, "").has_value());
  EXPECT_FALSE(InitHttpTlsContext("::", "1", "", "", {}, "").has_value());
  auto off = InitHttpTlsContext("https://h.example:8443/x", "False", "c.pem", "", {}, "");
  ASSERT_TRUE(off.has_value());
  // The host name is taken without the port, since certificates are matched against the name
  // alone.
  EXPECT_EQ(off->HostName, "h.example");
  EXPECT_TRUE(off->IgnoreCertificateErrors);
  EXPECT_EQ(off->CACertificatesFile, "");
  EXPECT_EQ(off->CertificateFile, "");  // needs both certificate and key
  // Text that is neither a true nor a false word is taken as the path of a CA file. The paths are
  // merely stored at this stage: the test creates none of these files.
  auto path = InitHttpTlsContext("https://h/x", "/etc/my.pem", "c.pem", "k.pem", {}, "");
  EXPECT_FALSE(path->IgnoreCertificateErrors);
  EXPECT_EQ(path->CACertificatesFile, "/etc/my.pem");
  EXPECT_EQ(path->PrivateKeyFile, "k.pem");
}

}  // namespace
}  // namespace zarn
