// CLDAP discovery against the fake responder: the request, the strict reading of
// answers (every cut, spoilt names, other opcodes) and the waits.
#include "pyldap/cldap.h"

#include <lber.h>

#include <chrono>

#include <gtest/gtest.h>

#include "tests/fakes/fake_cldap.h"
#include "tests/fakes/fake_dns.h"

namespace zarn::ldap {
namespace {

using test::FakeCldap;
using test::NetlogonFields;

TEST(Cldap, RequestDecodesWithLiblber) {
  const std::string req = CldapRequest(4242, "corp.test");
  berval in{static_cast<ber_len_t>(req.size()), const_cast<char*>(req.data())};
  BerElement* ber = ber_init(&in);
  ASSERT_TRUE(ber);
  // Starting at -1 lets the check for scope 0 show that the field was really read.
  ber_int_t id = 0, scope = -1, deref = -1, size = -1, time = -1, typesOnly = -1;
  char* base = nullptr;
  // Reads the message id, looks at the operation's tag, enters it and takes the fixed search
  // fields, stopping before the filter. The "a" allocates base, which is why it is freed below.
  ber_tag_t tag = ber_scanf(ber, "{it{aeeiib", &id, &tag, &base, &scope, &deref, &size, &time, &typesOnly);
  ASSERT_NE(tag, LBER_ERROR);
  EXPECT_EQ(id, 4242);
  EXPECT_STREQ(base, "");
  EXPECT_EQ(scope, 0);
  ber_memfree(base);
  ber_free(ber, 1);
  // The filter travels as BER: the values are octet strings, never filter text.
  EXPECT_NE(req.find(std::string("\x04\x09" "DnsDomain\x04\x09" "corp.test", 22)), std::string::npos);
  // The lengths are given by hand because the value holds zero bytes, which would end a C string
  // early: 2 + 5 + 2 + 4 = 13.
  EXPECT_NE(req.find(std::string("\x04\x05" "NtVer\x04\x04\x1e\x00\x00\x00", 13)), std::string::npos);
  // An empty domain leaves the whole term out instead of asking for an empty name.
  EXPECT_EQ(CldapRequest(1, "").find("DnsDomain"), std::string::npos);
}

TEST(Cldap, AnswerFields) {
  NetlogonFields f;
  // This name comes back in the field called unk.
  f.nextClosestSite = "Next";
  TCldapDomainInfo info;
  ASSERT_TRUE(ParseCldapDatagram(FakeCldap::Datagram(f, FakeCldap::Good, 7), 7, info));
  EXPECT_EQ(info.opcode, 23);
  EXPECT_EQ(info.flags, 0x1FDu);
  EXPECT_EQ(info.forest, "corp.test");
  EXPECT_EQ(info.domain, "corp.test");  // a pointer back to the forest's copy
  EXPECT_EQ(info.hostName, "dc1.corp.test");
  EXPECT_EQ(info.netbiosDomain, "CORP");
  EXPECT_EQ(info.netbiosHostname, "DC1");
  EXPECT_EQ(info.user, "");
  EXPECT_EQ(info.serverSite, "Default-First-Site-Name");
  EXPECT_EQ(info.clientSite, "Lab");
  EXPECT_EQ(info.ip, "127.0.0.1");
  EXPECT_EQ(info.unk, "Next");
  EXPECT_EQ(info.ntVersion, 5u);
  // The same info is parsed into again, so address and site from the first answer must be cleared,
  // not left standing.
  f.ipv4.clear();
  f.nextClosestSite.clear();
  ASSERT_TRUE(ParseCldapDatagram(FakeCldap::Datagram(f, FakeCldap::Good, 7), 7, info));
  EXPECT_EQ(info.ip, "");
  EXPECT_EQ(info.unk, "");
}

TEST(Cldap, HostileAnswersReadAsNone) {
  const NetlogonFields f;
  TCldapDomainInfo info;
  // Each mode spoils one thing in an otherwise good answer. A reader that followed the pointer
  // loop without a limit would hang here.
  for (FakeCldap::Mode mode : {FakeCldap::WrongId, FakeCldap::PointerLoop, FakeCldap::ForwardPointer,
                               FakeCldap::LongLabel, FakeCldap::Opcode19, FakeCldap::NoNetlogon})
    EXPECT_FALSE(ParseCldapDatagram(FakeCldap::Datagram(f, mode, 7), 7, info)) << mode;
  // The entry message is complete before its end: every cut inside it fails.
  const std::string whole = FakeCldap::Datagram(f, FakeCldap::Good, 7);
  const std::string blob = FakeCldap::Blob(f, FakeCldap::Good);
  // Where the blob ends within the datagram; cuts from here on are not tested.
  const size_t entryEnd = whole.find(blob) + blob.size();
  for (size_t n = 0; n < entryEnd; ++n)
    EXPECT_FALSE(ParseCldapDatagram(whole.substr(0, n), 7, info)) << "cut at " << n;
  // A blob's optional tail is known only from its length: cuts inside it may read
  // as a shorter answer, cuts before it never do.
  const size_t optionalTail = 17 + 8;
  for (size_t n = 0; n < blob.size(); ++n) {
    const bool read = ParseNetlogon(blob.substr(0, n), info);
    // In the last 25 bytes either result is accepted, but the cuts are still read so that a fault
    // there would show.
    if (n < blob.size() - optionalTail) EXPECT_FALSE(read) << n;
  }
}

TEST(Cldap, QueriesWaitAtMostTheirTimeOut) {
  struct Row {
    FakeCldap::Mode mode;
    bool answered;
  } rows[] = {{FakeCldap::Good, true},       {FakeCldap::WrongId, false}, {FakeCldap::OtherPort, false},
              {FakeCldap::Cut, false},       {FakeCldap::Opcode19, false}, {FakeCldap::Silent, false}};
  for (const Row& r : rows) {
    FakeCldap fake(NetlogonFields{}, {r.mode}, 40);
    TCldapDomainInfo info;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CldapQuery("127.0.0.1", fake.port(), "corp.test", 300, info), r.answered) << r.mode;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // 100 ms above the time-out for scheduling. Only the upper bound is checked, so a bad answer
    // may end the query early but must not prolong it.
    EXPECT_LT(ms, 400) << r.mode;
    // One entry in every row: a query that gets no usable answer is not sent again.
    EXPECT_EQ(fake.Domains(), std::vector<std::string>{"corp.test"});
  }
}

TEST(Cldap, SiteFromTheAnswerShapesTheDnsQueryOnlyAsOneLabel) {
  test::FakeDns::Script script;
  // The record exists only under the site Lab, which the fake's default answer names, so site-dc
  // can be found only by using that site.
  script.srv["_ldap._tcp.Lab._sites.corp.test"] = {{"site-dc.corp.test", 389}};
  test::FakeDns dns(script);
  const std::string ns = "127.0.0.1:" + std::to_string(dns.port());
  {
    FakeCldap fake(NetlogonFields{}, {FakeCldap::Good});
    const std::string listed = "127.0.0.1:" + std::to_string(fake.port());
    EXPECT_EQ(CldapGetBestLdapController({listed}, "corp.test", ns, 300), "site-dc.corp.test:389");
  }
  NetlogonFields evil;
  // Put into the query unchecked, this would ask for a name with evil.test labels inside it. The
  // site is dropped and the listed server that answered is returned instead.
  evil.clientSite = "x._sites.evil.test";
  FakeCldap fake(evil, {FakeCldap::Good});
  const std::string listed = "127.0.0.1:" + std::to_string(fake.port());
  EXPECT_EQ(CldapGetBestLdapController({listed}, "corp.test", ns, 300), listed);
  // Looks at the names asked in both rounds, so the spoilt site must not have reached DNS at all.
  for (const auto& q : dns.Queries()) EXPECT_EQ(q.find("evil"), std::string::npos) << q;
  // Without servers to ask, or without SRV records for the domain, the result is empty text.
  EXPECT_EQ(CldapGetBestLdapController({}, "corp.test", ns, 300), "");
  EXPECT_EQ(CldapGetLdapController("nothing.test", ns, 300), "");
}

TEST(Cldap, HostPortTexts) {
  // A port is split off after a single colon or a closing bracket. A bare ::1 has more colons and
  // no brackets, so all of it is the host.
  struct Row {
    std::string text, host, port;
  } rows[] = {{"dc1:3268", "dc1", "3268"}, {"dc1", "dc1", ""},           {"10.0.0.1:389", "10.0.0.1", "389"},
              {"[::1]:636", "::1", "636"}, {"::1", "::1", ""},           {"[fe80::1]", "fe80::1", ""},
              {"", "", ""}};
  for (const Row& r : rows) {
    THostPort hp = SplitHostPort(r.text);
    EXPECT_EQ(hp.host, r.host) << r.text;
    EXPECT_EQ(hp.port, r.port) << r.text;
  }
  // 64 characters is one more than DNS allows in a label.
  const std::string bad[] = {"", "a.b", "a b", "a\nb", std::string(64, 'a')};
  for (const std::string& b : bad) EXPECT_FALSE(IsSingleDnsLabel(b)) << b;
  EXPECT_TRUE(IsSingleDnsLabel("Lab"));
}

}  // namespace
}  // namespace zarn::ldap
