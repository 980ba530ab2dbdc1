/*
 * Downloads files from fake servers and checks what is left on disk as well as the result. Data
 * goes to a ".part" file beside the target, which takes the final name only once the transfer and
 * the hash check have succeeded. An expected hash also lets a later call resume an interrupted
 * ".part" or use a file that is already there or cached. Further tests cover credentials,
 * auditing, cancelling, file URLs, a refusing proxy and the cache folder. Hooks set in a test are
 * global and are cleared before its locals disappear.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "connections/uZarnHttpUtils.h"
#include "connections/uZarnNotifications.h"
#include "tests/fakes/fake_http_server.h"
#include "tests/fakes/fake_proxy.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

using fakes::FakeAnswer;
using fakes::FakeHttpServer;

// Hashing with OpenSSL directly gives an expected value that does not depend on the download code.
// The result is lower-case hex, and the buffer of 3 holds two digits and the terminator.
std::string Sha256(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    snprintf(b, sizeof b, "%02x", md[i]);
    hex += b;
  }
  return hex;
}

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  fakes::PatternBytes(0, s.data(), size);
  return s;
}

// Downloads stay off the console in tests.
class Wget : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultProgressNotification(std::make_shared<TQuietProgressNotification>()); }
  void TearDown() override { SetDefaultProgressNotification(nullptr); }
  test::TempDir dir;
  FakeHttpServer server;
};

TEST_F(Wget, HashMismatchLeavesNothingAndTheNextCallStartsOver) {
  std::string good = Pattern(100000);
  std::string bad = good;
  // One flipped bit keeps the length the same, so only the hash can tell the two bodies apart.
  bad[5000] ^= 1;
  server.Script("/f.bin", std::vector<FakeAnswer>{fakes::Answer(200, bad), fakes::Answer(200, good)});
  std::string target = dir / "f.bin";
  TZarnWgetOptions o;
  o.ExpectedHash = Sha256(good);
  EXPECT_THROW(ZarnWget(server.Url("/f.bin"), target, o), Exception);
  EXPECT_FALSE(test::FileExists(target));
  // A ".part" with wrong content must go: if it stayed, the next call would try to continue it and
  // could never reach the right hash.
  EXPECT_FALSE(test::FileExists(target + ".part"));

  o.ExpectedHash = Sha256(good);
  for (char& c : o.ExpectedHash) c = static_cast<char>(toupper(c));  // hashes compare without case
  EXPECT_TRUE(ZarnWget(server.Url("/f.bin"), target, o));
  EXPECT_EQ(test::ReadFile(target), good);
  EXPECT_FALSE(test::FileExists(target + ".part"));
  for (const auto& rq : server.Log()) EXPECT_FALSE(rq.HasHeader("Range"));
}

TEST_F(Wget, InterruptedDownloadResumesWithRange) {
  const size_t size = 8u << 20;
  FakeAnswer drop;
  drop.patternSize = size;
  // The connection breaks after 4 MiB of 8 MiB. Because a hash is given, the half file is kept,
  // and its size of 4194304 becomes the start of the next Range.
  drop.dropAfter = 4 << 20;
  FakeAnswer full;
  full.patternSize = size;
  server.Script("/big.bin", std::vector<FakeAnswer>{drop, full});
  std::string target = dir / "big.bin";
  TZarnWgetOptions o;
  o.ExpectedHash = Sha256(Pattern(size));
  EXPECT_THROW(ZarnWget(server.Url("/big.bin"), target, o), Exception);
  EXPECT_FALSE(test::FileExists(target));
  struct stat st{};
  ASSERT_EQ(stat((target + ".part").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 4 << 20);

  EXPECT_TRUE(ZarnWget(server.Url("/big.bin"), target, o));
  ASSERT_EQ(server.Log().size(), 2u);
  EXPECT_EQ(server.Log()[1].Header("Range"), "bytes=4194304-");
  // Hashing the whole file shows that the second half was appended exactly where the first one
  // ended.
  EXPECT_EQ(HashFileForExpected(target, o.ExpectedHash), o.ExpectedHash);
}

// Without a hash nothing could prove that a continued file is whole, so the partial data is thrown
// away instead of kept.
TEST_F(Wget, WithoutHashAFailureLeavesNoPartFile) {
  FakeAnswer drop;
  drop.patternSize = 1 << 20;
  drop.dropAfter = 1000;
  server.Script("/x", drop);
  std::string target = dir / "x";
  EXPECT_THROW(ZarnWget(server.Url("/x"), target), Exception);
  EXPECT_FALSE(test::FileExists(target + ".part"));
  EXPECT_FALSE(test::FileExists(target));
}

// The ".part" is flushed before it is renamed: here it is a pipe, whose flush fails,
// so the old file stays under the name instead of an unflushed replacement.
TEST_F(Wget, AFailedFlushLeavesTheOldFile) {
  // 1000 bytes fit into the buffer of a pipe, so the writes do not block although nobody reads
  // from it.
  std::string body = Pattern(1000);
  server.Script("/f.bin", fakes::Answer(200, body));
  std::string target = dir / "f.bin";
  test::WriteFile(target, "old");
  ASSERT_EQ(mkfifo((target + ".part").c_str(), 0600), 0);
  TZarnWgetOptions o;
  o.ExpectedHash = Sha256(body);
  EXPECT_THROW(ZarnWget(server.Url("/f.bin"), target, o), Exception);
  struct stat st{};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));  // a pipe here would block the read below
  EXPECT_EQ(test::ReadFile(target), "old");
}

// A write that fails on the writing thread (a full disk, here /dev/full behind the
// ".part") ends the download with the system's reason and no file.
TEST_F(Wget, AWriteFailureOfALargeBodyIsReportedWithItsCause) {
  FakeAnswer big;
  big.patternSize = 3u << 20;
  server.Script("/full.bin", big);
  std::string target = dir / "full.bin";
  // The link leads the writes of the ".part" to a device that answers each one with "no space
  // left", so no disk has to be filled.
  ASSERT_EQ(symlink("/dev/full", (target + ".part").c_str()), 0);
  TZarnWgetOptions o;
  o.ExpectedHash = Sha256(Pattern(3u << 20));
  try {
    ZarnWget(server.Url("/full.bin"), target, o);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    // strerror supplies the expected text, so the check holds in whatever wording the C library
    // uses.
    EXPECT_NE(std::string(e.what()).find(std::strerror(ENOSPC)), std::string::npos) << e.what();
  }
  EXPECT_FALSE(test::FileExists(target));
}

TEST_F(Wget, ServerIgnoringRangeOrRefusingItRewritesFromZero) {
  std::string body = Pattern(50000);
  std::string target = dir / "r.bin";
  TZarnWgetOptions o;
  o.ExpectedHash = Sha256(body);
  // A 416 deletes the stale ".part" and starts once more from scratch.
  test::WriteFile(target + ".part", body + "junk");
  server.Script("/r.bin", std::vector<FakeAnswer>{fakes::Answer(416, ""), fakes::Answer(200, body)});
  EXPECT_TRUE(ZarnWget(server.Url("/r.bin"), target, o));
  EXPECT_EQ(test::ReadFile(target), body);
  // The repeated request must ask for the whole file. Sending the same Range again would only
  // bring another 416.
  EXPECT_FALSE(server.Log()[1].HasHeader("Range"));

  // A 200 to a Range request replaces what was there.
  test::WriteFile(target + ".part", "garbage");
  FakeAnswer plain = fakes::Answer(200, body);
  // The server answers with the full body despite the Range. Appending that to the seven bytes of
  // "garbage" would spoil the file, so it has to be written from the start.
  plain.ignoreRange = true;
  server.Script("/plain.bin", plain);
  std::string t2 = dir / "plain.bin";
  test::WriteFile(t2 + ".part", "garbage");
  EXPECT_TRUE(ZarnWget(server.Url("/plain.bin"), t2, o));
  EXPECT_EQ(test::ReadFile(t2), body);
  // Seven is the length of "garbage": the download did ask to continue.
  EXPECT_EQ(server.Log().back().Header("Range"), "bytes=7-");
}

TEST_F(Wget, UnknownHashLengthRaisesBeforeAnyRequest) {
  std::string target = dir / "u";
  TZarnWgetOptions o;
  // The hash type is told by its length: 32 digits for md5, 40 for sha1 and 64 for sha256. 33 fits
  // none, and the error comes before the server is contacted.
  o.ExpectedHash = std::string(33, 'a');
  try {
    ZarnWget(server.Url("/u"), target, o);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown hexa hash " + o.ExpectedHash + ". Neither md5, sha1 or sha256");
  }
  EXPECT_TRUE(server.Log().empty());
}

TEST_F(Wget, ByteCeilingCutsAnOversizedAnswer) {
  server.Script("/huge", fakes::Answer(200, Pattern(300000)));
  std::string target = dir / "huge";
  TZarnWgetOptions o;
  // The answer is three times the limit, so the transfer is ended and neither the target nor the
  // ".part" stays behind.
  o.MaxBytes = 100000;
  EXPECT_THROW(ZarnWget(server.Url("/huge"), target, o), Exception);
  EXPECT_FALSE(test::FileExists(target));
  EXPECT_FALSE(test::FileExists(target + ".part"));
}

TEST_F(Wget, ErrorStatusRaisesAndLastModifiedDatesTheFile) {
  server.Script("/missing", fakes::Answer(404, "<p>no such file</p>"));
  std::string target = dir / "m";
  try {
    ZarnWget(server.Url("/missing"), target);
    FAIL();
  } catch (const EHTTPException& e) {
    // Unlike HttpGetRequest, ZarnWget raises on an error status; the exception carries the
    // response for callers that need the code.
    EXPECT_EQ(e.Response.StatusCode, 404);
  }
  EXPECT_FALSE(test::FileExists(target + ".part"));

  FakeAnswer dated = fakes::Answer(200, "content");
  dated.headers = {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}};
  server.Script("/dated", dated);
  std::string t2 = dir / "dated";
  EXPECT_TRUE(ZarnWget(server.Url("/dated"), t2));
  struct stat st{};
  ASSERT_EQ(stat(t2.c_str(), &st), 0);
  // The header's date expressed in seconds since the epoch. It is given in GMT, so reading it as
  // local time would give another number outside that zone.
  EXPECT_EQ(st.st_mtim.tv_sec, 784111777);
}

TEST_F(Wget, UrlUserBeatsBearerAndAuditIsCalled) {
  server.Script("/a", fakes::Answer(200, "x"));
  std::string target = dir / "a";
  TZarnWgetOptions o;
  o.BearerToken = "tok";
  std::string source;
  int64_t bytes = -1;
  // Each call overwrites both variables, so the checks below see the second download. The callback
  // refers to locals and is cleared after use.
  ZarnWgetAuditCallback = [&](const std::string& type, const std::string& src, const std::string&, int64_t n,
                              int64_t startTime, int64_t endTime) {
    source = type + "/" + src;
    bytes = n;
    EXPECT_LE(startTime, endTime);
  };
  ZarnWget("http://u:p@127.0.0.1:" + std::to_string(server.Port()) + "/a", target, o);
  // The file exists by now, but without an expected hash it does not count as already downloaded,
  // so a second request goes out.
  ZarnWget(server.Url("/a"), target, o);
  ZarnWgetAuditCallback = {};
  // "dTpw" is Base64 for "u:p". The bearer token is set in both calls but is sent only when the
  // URL names no user.
  EXPECT_EQ(server.Log()[0].Header("Authorization"), "Basic dTpw");
  EXPECT_EQ(server.Log()[1].Header("Authorization"), "Bearer tok");
  EXPECT_EQ(source, "Default/127.0.0.1");
  // The body "x" is one byte.
  EXPECT_EQ(bytes, 1);
}

TEST_F(Wget, CancelStopsTheTransfer) {
  FakeAnswer slow;
  slow.patternSize = 1 << 20;
  // 1 MiB in pieces of 16384 bytes makes 64 pieces, with 20 ms between them, so the transfer is
  // still running when the cancelled state is noticed.
  slow.trickleBytes = 16384;
  slow.trickleMs = 20;
  server.Script("/slow", slow);
  auto n = std::make_shared<TQuietProgressNotification>();
  n->SetCanceled(true);
  TZarnWgetOptions o;
  o.Notification = n;
  std::string target = dir / "slow";
  try {
    ZarnWget(server.Url("/slow"), target, o);
    FAIL();
  } catch (const EZarnUserCanceled& e) {
    EXPECT_STREQ(e.what(), "Download stopped by the user");
  }
  EXPECT_FALSE(test::FileExists(target));
}

TEST_F(Wget, FileUrlCopiesButNeverOntoItself) {
  test::WriteFile(dir / "src.txt", "payload");
  std::string url = "file://" + dir.path() + "/src.txt";
  std::string target = dir / "copy.txt";
  EXPECT_TRUE(ZarnWget(url, target));
  EXPECT_EQ(test::ReadFile(target), "payload");

  symlink((dir / "src.txt").c_str(), (dir / "link.txt").c_str());
  // The directory has to exist for "sub/.." to resolve to the source's folder.
  mkdir((dir / "sub").c_str(), 0755);
  // Three other ways to reach the source: a different case, a symbolic link and a detour through a
  // subfolder. Comparing the path texts exactly would miss them all, and writing to the link could
  // destroy the source while it is read.
  for (std::string same : {dir / "SRC.TXT", dir / "link.txt", dir / "sub/../src.txt"}) {
    try {
      ZarnWget(url, same);
      ADD_FAILURE() << same;
    } catch (const Exception& e) {
      EXPECT_NE(std::string(e.what()).find("Source and destination are the same"), std::string::npos);
    }
  }
  EXPECT_EQ(test::ReadFile(dir / "src.txt"), "payload");
  std::string empty;
  EXPECT_THROW(ZarnWget(url, empty), Exception);
}

TEST_F(Wget, TryAnswersHeadStatus) {
  server.Script("/there", fakes::Answer(200, "12345"));
  THttpResponse r;
  EXPECT_TRUE(ZarnWget_Try(server.Url("/there"), r));
  EXPECT_EQ(r.ContentLength, 5);
  EXPECT_EQ(server.Log()[0].method, "HEAD");
  // Asking for the unencoded form makes ContentLength the size of the file itself, not of a
  // compressed transfer.
  EXPECT_EQ(server.Log()[0].Header("Accept-Encoding"), "identity");
  // An error status gives false here instead of an exception, with the status left in the
  // response.
  EXPECT_FALSE(ZarnWget_Try(server.Url("/none"), r));
  EXPECT_EQ(r.StatusCode, 404);
}

// A proxy that refuses the first connection: with a callback, it is asked and
// the request goes out once more; without one, the refusal is the error.
TEST_F(Wget, RefusingProxyAsksTheCallbackAndTriesOnceMore) {
  server.Script("/f.bin", fakes::Answer(200, "through the proxy"));
  // The same steps run for a download and for the HEAD request, since both must handle a refusing
  // proxy.
  for (bool head : {false, true}) {
    fakes::FakeConnectProxy proxy;
    TZarnWgetOptions o;
    o.Proxy = proxy.Url();
    std::string target = dir / "f.bin";
    std::string refused;
    try {
      THttpResponse r;
      head ? ZarnWget_Try(server.Url("/f.bin"), r, o) : ZarnWget(server.Url("/f.bin"), target, o);
    } catch (const Exception& e) {
      refused = e.what();
    }
    // No callback is set yet, so the refusal surfaces. The message names the proxy with a slash
    // added to its URL.
    EXPECT_NE(refused.find(proxy.Url() + "/ proxy error [Refused - #9]"), std::string::npos) << refused;

    std::vector<std::string> asked;
    o.OnProxyRefused = [&](const std::string& p) {
      asked.push_back(p);
      proxy.Open();  // the proxy is back
      return true;
    };
    if (head) {
      THttpResponse r;
      EXPECT_TRUE(ZarnWget_Try(server.Url("/f.bin"), r, o));
      EXPECT_EQ(r.StatusCode, 200);
    } else {
      ASSERT_TRUE(ZarnWget(server.Url("/f.bin"), target, o));
      EXPECT_EQ(test::ReadFile(target), "through the proxy");
    }
    EXPECT_EQ(asked, std::vector<std::string>{proxy.Url()});
    // One tunnel means that the refused attempt opened none and only the repeated request went
    // through.
    EXPECT_EQ(proxy.Tunnels(), 1);

    // Asked once only: a callback that does not bring the proxy back ends it.
    fakes::FakeConnectProxy down;
    o.Proxy = down.Url();
    int calls = 0;
    // The count is always above 0 after the increment, so this callback claims success each time
    // while the proxy stays closed. One call proves that the retry does not loop.
    o.OnProxyRefused = [&](const std::string&) { return ++calls > 0; };
    THttpResponse r;
    EXPECT_THROW(head ? ZarnWget_Try(server.Url("/f.bin"), r, o) : ZarnWget(server.Url("/f.bin"), target, o),
                 Exception);
    EXPECT_EQ(calls, 1);
  }
}

}  // namespace
}  // namespace zarn

namespace zarn {
namespace {

TEST_F(Wget, CacheProcessServesKnownFilesAndKeepsNewOnes) {
  std::string body = Pattern(20000);
  server.Script("/p.bin", fakes::Answer(200, body));
  TZarnMGetProcess process;
  process.CacheFolders = {dir / "cache"};
  // With a process attached, the audit names this interface as the source in place of the server's
  // host.
  process.InterfaceName = "eth0";
  TZarnWgetOptions o;
  o.ExpectedHash = Sha256(body);
  o.MGet = &process;
  std::vector<std::string> seen;
  // Other texts come through the same callback, so only the summary lines are kept, one for each
  // download.
  o.OnPrint = [&](const std::string& text, void*, int64_t, int64_t, int64_t) {
    if (text.find("Debug steps:") != std::string::npos) seen.push_back(text);
  };
  std::vector<std::string> audited;
  ZarnWgetAuditCallback = [&](const std::string& type, const std::string& src, const std::string&, int64_t,
                              int64_t, int64_t) { audited.push_back(type + "/" + src); };

  std::string t1 = dir / "one.bin";
  EXPECT_TRUE(ZarnWget(server.Url("/p.bin"), t1, o));  // direct, then kept
  EXPECT_TRUE(ZarnWget(server.Url("/p.bin"), t1, o));  // already there
  std::string t2 = dir / "two.bin";
  EXPECT_TRUE(ZarnWget(server.Url("/p.bin"), t2, o));  // from the cache
  EXPECT_EQ(test::ReadFile(t2), body);
  // Three calls, one request: the second found the target with the right hash and the third copied
  // the cached file.
  EXPECT_EQ(server.Log().size(), 1u);

  // A poisoned cache file is dropped, and the file comes from the server again.
  test::WriteFile(dir / ("cache/" + o.ExpectedHash), "poison");
  std::string t3 = dir / "three.bin";
  EXPECT_TRUE(ZarnWget(server.Url("/p.bin"), t3, o));
  EXPECT_EQ(test::ReadFile(t3), body);
  ZarnWgetAuditCallback = {};
  EXPECT_EQ(audited, (std::vector<std::string>{"Default/eth0", "AlreadyExisting/eth0", "Localcache/eth0",
                                               "Default/eth0"}));
  // Asserted because the next line reads the third entry, the one for the download served from the
  // cache.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_NE(seen[2].find("(using Localcache) Debug steps:[\"wgsFromCache\"]"), std::string::npos);
}

}  // namespace
}  // namespace zarn
