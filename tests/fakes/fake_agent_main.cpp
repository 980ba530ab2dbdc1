// zarn-fake-agent [--http] [--public-dir DIR] [--port N] [--token-form inline|file|both]
//                 [--user USER:PASSWORD[:GROUP,...]]... [--timeline JSON] [--accept-token TOKEN]
// --timeline: the steps every task follows, as ParseFakeTimeline reads them;
// --accept-token: a bearer token valid without an exchange.
// Runs the fake local agent service, prints its port on the first line and
// serves until standard input closes. Scripting goes through /__fake/ (push,
// fail, revoke, run, autorun) and the request log is at /__fake/log.
#include <cstring>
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
  std::cout << service.Port() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
