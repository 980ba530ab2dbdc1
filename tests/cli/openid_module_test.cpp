// The openidconnect module as scripts use it: the built zarn-get runs a script
// against the fake identity provider; the "browser" is a script that follows the
// provider's redirect to the client's loopback callback.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/fakes/fake_idp.h"
#include "tests/python/python_home.h"
#include "tests/cli/zarnget_in_folder.h"
#include "tests/support/test_support.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

// Runs each script in a fresh folder tree, with the provider in the test process and the client in
// a zarn-get child. The client learns of the provider through the issuer address that the test
// writes into the script.
class OpenIdModule : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"B", "H", "root"}) fs::create_directories(dir / d);
    test::MakePythonHome(dir / "B");
    // Returning None from redirect_request makes urllib raise HTTPError for the provider's
    // redirect instead of following it, so the script can take the Location header and fetch it
    // itself. That second request is what delivers the code to the client's callback. A provider
    // answer without a redirect ends in exit status 1.
    test::WriteFile(dir / "browser",
                    "#!/usr/bin/python3 -I\n"
                    "import sys, urllib.error, urllib.request\n"
                    "class Stay(urllib.request.HTTPRedirectHandler):\n"
                    "    def redirect_request(self, *args, **kwargs): return None\n"
                    "try:\n"
                    "    urllib.request.build_opener(Stay).open(sys.argv[1])\n"
                    "    sys.exit(1)\n"
                    "except urllib.error.HTTPError as e:\n"
                    "    urllib.request.urlopen(e.headers['Location']).read()\n");
    // The client starts this file as a program by its path, so the owner needs the execute bit.
    fs::permissions(dir / "browser", fs::perms::owner_all);
    // The file's content is the path of the browser script, not the script itself.
    test::WriteFile(dir / "root/shell_open", dir / "browser");
  }

  // Stores the run in the result member before the check, so a test can still print both output
  // streams when a later comparison fails. EXPECT rather than ASSERT lets the caller go on and
  // show which lines came out.
  std::vector<std::string> Script(const std::string& code) {
    result = test::RunZarnGetIn(dir.path(), {"run", code});
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return test::Lines(result.out);
  }

  test::TempDir dir;
  fakes::FakeIdp idp;
  test::ProcessResult result;
};

TEST_F(OpenIdModule, CodeFlowTokensAndSettings) {
  // Signed like a good token, but with times in 1970 (seconds 900 and 1000 of the Unix epoch).
  // Issue time stays before expiry, so expiry is the claim that must refuse it.
  nlohmann::ordered_json expired = idp.IdClaims();
  expired["exp"] = 1000;
  expired["iat"] = 900;
  // Differs from a good token in the audience alone, so a valid signature must not be enough.
  nlohmann::ordered_json otherAudience = idp.IdClaims();
  otherAudience["aud"] = "someone-else";
  // Chosen before the script text is built, because the number has to be written into
  // redirect_uri. The default address uses the fixed port 8095, which another process may hold.
  const std::string port = std::to_string(fakes::FreeLoopbackPort());
  // The flow runs in order: the code from get_access_code is exchanged for tokens, and those feed
  // validate_token and user_info. The same 43-character verifier must go to both calls, since the
  // provider ties the code to its challenge.
  auto lines = Script(
      "import openidconnect as o\n"
      "c = o.OpenIdConnectClient()\n"
      "print(c.REDIRECT_URI, c.redirect_uri, c.scope, c.callback_timeout, repr(c), str(c))\n"
      "c.issuer = '" + idp.Issuer() + "'\n"
      "c.CLIENT_ID = 'zarn-client'\n"
      "c.client_secret = 's3cret'\n"
      "c.redirect_uri = 'http://127.0.0.1:" + port + "/callback'\n"
      "c.callback_timeout = '20'\n"
      "v = o.OpenIdConnectClient().build_code_challenge('v' * 43)\n"
      "code = c.get_access_code('v' * 43)\n"
      "tok = c.exchange_code_for_token(code, 'v' * 43)\n"
      "print(c.validate_token(tok['id_token'])['preferred_username'], c.user_info(tok['access_token'])['preferred_username'])\n"
      "for bad in ('" + idp.UnsignedToken(idp.IdClaims()) + "', '" + idp.SignRs256(expired) + "', '" +
      idp.SignRs256(otherAudience) + "'):\n"
      "    try:\n"
      "        c.validate_token(bad)\n"
      "        print('accepted')\n"
      "    except Exception as e:\n"
      "        print(e)\n"
      "for bad in (lambda: o.OpenIdConnectClient(1), lambda: setattr(c, 'config', {}), lambda: c.nosuch,\n"
      "            lambda: setattr(c, 'callback_timeout', [1])):\n"
      "    try:\n"
      "        bad()\n"
      "    except Exception as e:\n"
      "        print(type(e).__name__, e if type(e).__name__ != 'TypeError' else '')\n"
      "c.config = {'issuer': 'https://other.example', 'unknown': 1}\n"
      "print(c.config['issuer'], c.config['client_id'], c.config['callback_timeout'], list(c.config)[:3])\n"
      "print(len([n for n in dir(c) if n in ('scope', 'issuer', 'redirect_uri', 'username_key', 'roles_key', "
      "'client_id', 'client_secret', 'authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', "
      "'introspection_endpoint', 'end_session_endpoint', 'issuer_cert_path', 'http_proxy', 'verify_cert', "
      "'callback_timeout', 'useragent_message')]), 'load_config' in dir(c), len(v))\n"
      "open('c.yaml', 'w').write('issuer: https://yaml.example\\nclient_id: from-yaml\\n')\n"
      "print(c.load_config('missing.json'), c.load_config('c.yaml'), c.issuer, c.client_id)\n");
  // The second print shows that assigning config merges: issuer changes, while client_id and the
  // timeout stay. The timeout was set as the text '20' and prints as 20. The final 43 is the
  // challenge length: 32 hash bytes are 256 bits, or 43 base64 characters without padding. In the
  // last line load_config runs before issuer is read, so the values come from the YAML file.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "http://127.0.0.1:8095/callback http://127.0.0.1:8095/callback openid 60 "
                       "ZarnOpenIdConnectClient ZarnOpenIdConnectClient",
                       "alice alice",
                       "Openid token validation: invalid token",
                       "Openid token validation: invalid token",
                       "Openid token validation: invalid token",
                       "TypeError ",
                       "ValueError config must be a non-empty dict",
                       "AttributeError 'openidconnect.OpenIdConnectClient' object has no attribute 'nosuch'",
                       "Exception Invalid value for callback_timeout",
                       "https://other.example zarn-client 20 ['scope', 'issuer', 'client_id']",
                       "17 True 43",
                       "False True https://yaml.example from-yaml"}))
      << result.out << result.err;
}

}  // namespace
}  // namespace zarn
