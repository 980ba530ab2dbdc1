// PyLdapClient against the fake AD controller for what slapd cannot show: ranged
// values, the SD flags control, the in-chain rule, root DSE and well-known
// objects, AD's flag values, password change answers, and hostile answers (a
// repeated range or cookie, a cut connection, a wrong message id, a stall).
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_ad.h"
#include "tests/pyldap/slapd_fixture.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Runs Code in the built zarn-get; "$A" stands for the fake's port.
std::vector<std::string> RunAd(const test::FakeAd& ad, std::string code, test::ProcessResult* result = nullptr) {
  // The search restarts from the beginning after each replacement, so a script may hold several
  // "$A". It ends because the digits put in can't form a new "$A".
  for (size_t at = code.find("$A"); at != std::string::npos; at = code.find("$A"))
    code.replace(at, 2, std::to_string(ad.port()));
  test::TPyRun run = test::RunPythonCode(code);
  // This is a non-fatal check because the function returns a value, which gtest's fatal ASSERT
  // macros don't allow. After a failed script the caller still gets the lines printed so far, so
  // its own comparison shows how far the script came.
  EXPECT_EQ(run.r.status, 0) << run.r.out << run.r.err;
  if (result) *result = run.r;
  return run.lines;
}

// This prefix keeps "$A" in the address, so a script built on it has to go through RunAd. If
// connect fails, the Python assert ends the process with a non-zero status, which RunAd reports
// along with the result string. The time module is imported here for the scripts that measure how
// long a call took.
const char* kClient = "import pyldap as p, time\n"
                      "c = p.PyLdapClient(ldap_server_name='127.0.0.1:$A')\n"
                      "assert c.connect([]), c.result_string()\n";

// Counts matching lines, not occurrences: a line that holds the text twice adds one.
int Count(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(PyLdapFakeAd, RangedValuesAreJoined) {
  test::FakeAd ad;
  // The group has 3500 members, more than one answer carries, so the client has to ask again from
  // 1500 and from 3000 and join the pieces. Values 0, 1500 and -1 check the order on both sides of
  // a join, and the set's size of 3500 shows that no member came twice. The same joining is
  // checked through three entry points: one attribute, several attributes, and search_all.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "a = c.search_object('CN=big,OU=Groups,DC=corp,DC=test', '(objectClass=*)', 'member')\n"
                        "print(a.name, len(a.values), a.values[0], a.values[1500], a.values[-1], "
                        "len(set(a.values)))\n"
                        "r = c.search_object_from_attributes('CN=big,OU=Groups,DC=corp,DC=test', '', ['member', 'cn'])\n"
                        "print(sorted((x.name, len(x.values)) for x in r.object_attributes))\n"
                        "d = c.search_all('OU=Groups,DC=corp,DC=test', '(cn=big)', ['member'])\n"
                        "print(len(d['CN=big,OU=Groups,DC=corp,DC=test']['member']))\n"),
            (std::vector<std::string>{"member 3500 CN=user0000,OU=Many,DC=corp,DC=test "
                                      "CN=user1500,OU=Many,DC=corp,DC=test CN=user3499,OU=Many,DC=corp,DC=test 3500",
                                      "[('cn', 1), ('member', 3500)]", "3500"}));
  const auto log = ad.Requests();
  // Three is one follow-up for each of the three lookups in the script. A higher count would mean
  // that a lookup fetched the same range again.
  EXPECT_EQ(Count(log, "attrs=member;range=1500-*"), 3);
  EXPECT_EQ(Count(log, "attrs=member;range=3000-*"), 3);
  // Every search carries the SD flags (owner, group, DACL), not critical.
  for (const auto& line : log) {
    // rfind with position 0 is a starts-with test; log lines for other kinds of request are passed
    // over.
    if (line.rfind("SEARCH", 0) != 0) continue;
    // The hex value is BER: 30 03 opens a sequence of three bytes, 02 01 07 is the integer 7, that
    // is 1 + 2 + 4 for owner, group and DACL.
    EXPECT_NE(line.find("1.2.840.113556.1.4.801:3003020107"), std::string::npos) << line;
  }
}

TEST(PyLdapFakeAd, RepeatedRangeFails) {
  test::FakeAd ad(test::FakeAd::RepeatRange);
  // After values 0 to 1499 the next piece has to start at 1500. When it starts at 0 again, the
  // client gives up with 84, drops the values already read, and returns an empty attribute, which
  // prints as {}. A partial member list would look like a complete one to the caller.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "t = time.monotonic()\n"
                        "a = c.search_object('CN=big,OU=Groups,DC=corp,DC=test', '', 'member')\n"
                        "print(repr(a), c.result_code(), c.result_string(), time.monotonic() - t < 5)\n"),
            (std::vector<std::string>{"{} 84 Decoding error: ranged values of member: range 0 does not follow "
                                      "1499 True"}));
  // Bounds the follow-up requests, so a client that kept asking for the repeated range fails here
  // even if it stopped within the five seconds.
  EXPECT_LE(Count(ad.Requests(), ";range="), 2);
}

TEST(PyLdapFakeAd, RepeatedCookieRaises) {
  test::FakeAd ad(test::FakeAd::RepeatCookie);
  // The lambdas delay each call until it is inside the try block, so one failure doesn't keep the
  // others from running. The expected texts differ: get_users and get_groups put "Exception
  // occured: " before the message, while search_all raises it bare.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "for f in (lambda: c.get_users(), lambda: c.get_groups(), lambda: c.search_all('', "
                        "'(objectClass=*)')):\n"
                        "    t = time.monotonic()\n"
                        "    try:\n        print(f())\n"
                        "    except Exception as e:\n        print(e, time.monotonic() - t < 5)\n"),
            (std::vector<std::string>{"Exception occured: paged search repeated its cookie True",
                                      "Exception occured: paged search repeated its cookie True",
                                      "paged search repeated its cookie True"}));
}

// A server that cuts the connection, answers under another message id or never
// answers: each search fails within the client's time-out, takes nothing of a
// wrong answer, and search_all gives an empty list.
TEST(PyLdapFakeAd, HostileAnswersFailWithinTheTimeOut) {
  // The wanted line has three parts: search's return value, result code, entry count and
  // connected(); then search_all's return value and code; then whether both together took under 3
  // seconds. Code 81 is libldap's "server down" and 85 its time-out. Only the cut connection ends
  // as not connected; after a time-out the client still counts as connected.
  struct Row {
    test::FakeAd::Mode mode;
    const char* want;
  } rows[] = {
      // The entry read before the cut stays in the (failed) search's results.
      {test::FakeAd::CutConnection, "False 81 1 False | [] 81 | True"},
      {test::FakeAd::WrongId, "False 85 0 True | [] 85 | True"},
      {test::FakeAd::Stall, "False 85 0 True | [] 85 | True"},
  };
  for (const Row& row : rows) {
    test::FakeAd ad(row.mode);
    // kClient isn't used here because the short time-out is set between creating the client and
    // connecting. With the default, two stalled searches could not both end within the 3-second
    // bound.
    EXPECT_EQ(RunAd(ad, "import pyldap as p, time\n"
                        "c = p.PyLdapClient(ldap_server_name='127.0.0.1:$A')\n"
                        "c.settings().timeout = 300\n"
                        "assert c.connect([]), c.result_string()\n"
                        "t = time.monotonic()\n"
                        "ok = c.search('DC=corp,DC=test', False, '(objectClass=*)', None)\n"
                        "print(ok, c.result_code(), len(c.search_result()), c.connected(), '|', "
                        "c.search_all('DC=corp,DC=test', '(objectClass=*)'), c.result_code(), '|', "
                        "time.monotonic() - t < 3)\n"),
              (std::vector<std::string>{row.want}))
        << row.mode;
  }
}

// AD's answers to a password change are results, not exceptions: a wrong old
// password, a new one the policy refuses, and the change that works.
TEST(PyLdapFakeAd, PasswordChangeAnswers) {
  test::FakeAd ad;
  const std::string alice = "CN=alice,CN=Users,DC=corp,DC=test";
  // The order of the pairs matters: the two refused changes must leave Old-pass1 in place, or the
  // third could not succeed with it. The cut at 40 characters keeps the start of AD's diagnostic
  // text: "Constraint violation: " takes 22, "00000056: " 10 and "AtrErr: " 8, which also explains
  // the trailing space in the first expected line.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "c.settings().allow_unsafe_password_bind = True\n"
                        "for old, new in (('wrong', 'New-pass12'), ('Old-pass1', 'short'), ('Old-pass1', "
                        "'New-pass12')):\n"
                        "    print(c.modify_password('" + alice + "', old, new), c.result_code(), "
                        "c.result_string()[:40])\n"),
            (std::vector<std::string>{"False 19 Constraint violation: 00000056: AtrErr: ",
                                      "False 53 Server is unwilling to perform: 0000052D",
                                      "True 0 Success"}));
  // All three attempts reach the server, so the refusals are its answers and not a check made in
  // the client.
  EXPECT_EQ(Count(ad.Requests(), "MODIFY unicodePwd"), 3);
}

TEST(PyLdapFakeAd, RootDseAndWellKnownObjects) {
  test::FakeAd ad;
  // supports() ignores case, as 'gssapi' matches GSSAPI, and says False for a mechanism that isn't
  // listed. A second argument of True to well_known_object gives the canonical form,
  // corp.test/Users, in place of the DN. Numbers 1, 12 and -1 give None and don't raise.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "print(c.default_dn(), c.root_dn(), c.config_dn(), c.netbios_dn())\n"
                        "print(c.mechanisms(), c.supports('gssapi'), c.supports('PLAIN'))\n"
                        "print(c.well_known_object(0), c.well_known_object(p.lkoUsers, True), "
                        "c.well_known_object(11), c.well_known_object(1), c.well_known_object(12), "
                        "c.well_known_object(-1))\n"),
            (std::vector<std::string>{
                "DC=corp,DC=test DC=corp,DC=test CN=Configuration,DC=corp,DC=test CORP",
                "['GSSAPI', 'GSS-SPNEGO', 'EXTERNAL', 'DIGEST-MD5'] True False",
                "CN=Computers,DC=corp,DC=test corp.test/Users CN=Managed Service Accounts,DC=corp,DC=test None "
                "None None"}));
  // The NetBIOS name is asked with the domain's DN escaped as a filter value.
  EXPECT_EQ(Count(ad.Requests(), "filter=(&(objectClass=crossRef)(nCName=DC=corp,DC=test)(nETBIOSName=*))"), 1);
}

TEST(PyLdapFakeAd, NestedMembershipUsesTheInChainRule) {
  test::FakeAd ad;
  const std::string alice = "CN=alice,CN=Users,DC=corp,DC=test";
  // Both calls answer True for alice, so the result can't tell which filter was used; the request
  // log below does.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "print(c.get_is_member_of_group('" + alice + "', 'admins', '', nested=True), "
                        "c.get_is_member_of_group('" + alice + "', 'admins', '', nested=False))\n"),
            (std::vector<std::string>{"True True"}));
  const auto log = ad.Requests();
  // Fatal, because the two counts after it mean something only if each call sent exactly one
  // search for the group.
  ASSERT_EQ(Count(log, "admins"), 2);
  EXPECT_EQ(Count(log, "(member:1.2.840.113556.1.4.1941:=" + alice + ")"), 1);
  // This can't match the nested request too, since there "member" is followed by a colon and the
  // rule's number, not by "=".
  EXPECT_EQ(Count(log, "(member=" + alice + ")"), 1);
}

TEST(PyLdapFakeAd, DirectoryValues) {
  test::FakeAd ad;
  // The same entry is read in three forms. get_user_info gives flag numbers, where [8, 12] are the
  // NormalAccount and PasswordDoNotExpire that search_all prints by name. With roRawValues the SID
  // stays binary and comes as base64 (28 bytes: 8 of header and five 4-byte parts), the boolean
  // stays the text 'FALSE', and the values are no longer wrapped in lists. Whole dicts are
  // printed, so the order of their keys is checked as well.
  EXPECT_EQ(RunAd(ad, std::string(kClient) +
                        "u = c.get_user_info(an='alice', with_member_of=True)\n"
                        "print(u.ldap_object.object_sid, u.user_account_control, u.primary_group_id, u.member_of, "
                        "u.pwd_last_set[:3], u.ldap_object.when_created[:4])\n"
                        "print(c.get_user_dn(an='alice'), c.get_group_primary_id('admins', ''))\n"
                        "d = c.search_all('CN=Users,DC=corp,DC=test', '(sAMAccountName=alice)', "
                        "['userAccountControl', 'sAMAccountType', 'isCriticalSystemObject', 'objectSid'])\n"
                        "print(d['CN=alice,CN=Users,DC=corp,DC=test'])\n"
                        "d = c.search_all('CN=Users,DC=corp,DC=test', '(sAMAccountName=alice)', "
                        "['isCriticalSystemObject', 'objectSid'], options=[p.roRawValues, p.roObjectNameAtRoot])\n"
                        "print(d)\n"),
            (std::vector<std::string>{
                "S-1-5-21-1-2-3-1104 [8, 12] 513 ['CN=admins,OU=Groups,DC=corp,DC=test'] (2024, 1, 17) (2024, 1, 31, "
                "12)",
                "('CN=alice,CN=Users,DC=corp,DC=test', 513, 'S-1-5-21-1-2-3-1104') (True, 1200)",
                "{'objectName': 'CN=alice,CN=Users,DC=corp,DC=test', 'sAMAccountType': ['UserAccount'], "
                "'userAccountControl': ['NormalAccount', 'PasswordDoNotExpire'], 'objectSid': "
                "['S-1-5-21-1-2-3-1104'], 'isCriticalSystemObject': [False]}",
                "{'CN=alice,CN=Users,DC=corp,DC=test': {'objectName': 'CN=alice,CN=Users,DC=corp,DC=test', 'objectSid': "
                "'AQUAAAAAAAUVAAAAAQAAAAIAAAADAAAAUAQAAA==', 'isCriticalSystemObject': 'FALSE'}}"}));
}

}  // namespace
}  // namespace zarn
