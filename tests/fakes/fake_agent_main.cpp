// zarn-fake-agent [--http] [--public-dir DIR] [--port N] [--token-form inline|file|both]
//                 [--user USER:PASSWORD[:GROUP,...]]... [--timeline JSON] [--accept-token TOKEN]
//                 [--packages FILE] [--log FILE] [--auth-type nopassword|other]
// --timeline: the steps every task follows, as ParseFakeTimeline reads them;
// --accept-token: a bearer token valid without an exchange.
// Runs the fake local agent service, prints its port on the first line and
// serves until standard input closes. Scripting goes through /__fake/ (push,
// fail, revoke, run, autorun) and the request log is at /__fake/log (and in the
// --log file). packages.json answers the --packages file whatever its query.
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/fakes/fake_agent_service.h"

int main(int argc, char** argv) {
  zarn::fakes::FakeAgentOptions options;
  zarn::fakes::FakeTokenForm form = zarn::fakes::FakeTokenForm::Inline;
  struct User {
    std::string name, password;
    std::vector<std::string> groups;
  };
  std::vector<User> users;
  std::string packagesFile, logFile, authType;
  std::vector<zarn::fakes::FakeTaskStep> timeline;
  std::vector<std::string> tokens;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    if (a == "--http") {
      options.tls = false;
    } else if (a == "--public-dir" && hasValue) {
      options.publicDir = argv[++i];
    } else if (a == "--port" && hasValue) {
      options.port = std::atoi(argv[++i]);
    } else if (a == "--token-form" && hasValue) {
      std::string f = argv[++i];
      form = f == "file" ? zarn::fakes::FakeTokenForm::File
             : f == "both" ? zarn::fakes::FakeTokenForm::FileAndInline
                           : zarn::fakes::FakeTokenForm::Inline;
    } else if (a == "--packages" && hasValue) {
      packagesFile = argv[++i];
    } else if (a == "--log" && hasValue) {
      logFile = argv[++i];
    } else if (a == "--auth-type" && hasValue) {
      authType = argv[++i];
    } else if (a == "--accept-token" && hasValue) {
      tokens.push_back(argv[++i]);
    } else if (a == "--timeline" && hasValue) {
      try {
        timeline = zarn::fakes::ParseFakeTimeline(argv[++i]);
      } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return 2;
      }
    } else if (a == "--user" && hasValue) {
      std::string arg = argv[++i];
      User u;
      size_t c1 = arg.find(':');
      u.name = arg.substr(0, c1);
      std::string rest = c1 == std::string::npos ? "" : arg.substr(c1 + 1);
      size_t c2 = rest.find(':');
      u.password = rest.substr(0, c2);
      if (c2 != std::string::npos) {
        std::stringstream groups(rest.substr(c2 + 1));
        for (std::string g; std::getline(groups, g, ',');)
          if (!g.empty()) u.groups.push_back(g);
      }
      users.push_back(u);
    } else {
      std::cerr << "unknown option " << a << std::endl;
      return 2;
    }
  }
  zarn::fakes::FakeAgentService service(options);
  service.SetTokenForm(form);
  if (!timeline.empty()) service.SetTaskTimeline(timeline);
  for (const auto& t : tokens) service.AcceptToken(t);
  for (const auto& u : users) service.AddUser(u.name, u.password, u.groups);
  service.SetEmptyPasswordLogin(authType == "nopassword");
  if (!logFile.empty()) service.SetLogFile(logFile);
  if (!packagesFile.empty()) {
    std::ifstream in(packagesFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto packages = zarn::fakes::AgentJson::parse(text, nullptr, false);
    if (!in || packages.is_discarded()) {
      std::cerr << "unreadable packages file " << packagesFile << std::endl;
      return 2;
    }
    service.SetReply("packages.json", std::move(packages));
  }
  std::cout << service.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
