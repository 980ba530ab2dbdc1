// zarn-fake-browser URL: the platform opener of command-line tests. An
// authorization URL (one with a redirect_uri) goes through the scripted browser,
// in the mode named by FAKE_BROWSER (follow, tamper, dropcode, nothing); any
// other URL is fetched once. Exits 0 when the browser got where it was sent.
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/fakes/fake_idp.h"

int main(int argc, char** argv) {
  using zarn::fakes::ScriptedBrowser;
  if (argc != 2) return 2;
  const std::string url = argv[1];
  if (url.find("redirect_uri=") == std::string::npos) return zarn::fakes::BrowserGet(url).ok ? 0 : 1;
  const char* name = std::getenv("FAKE_BROWSER");
  ScriptedBrowser::Mode mode = ScriptedBrowser::Mode::kFollow;
  if (name && !std::strcmp(name, "tamper")) mode = ScriptedBrowser::Mode::kTamperState;
  if (name && !std::strcmp(name, "dropcode")) mode = ScriptedBrowser::Mode::kDropCode;
  if (name && !std::strcmp(name, "nothing")) mode = ScriptedBrowser::Mode::kNothing;
  ScriptedBrowser browser(mode);
  return browser(url) ? 0 : 1;
}
