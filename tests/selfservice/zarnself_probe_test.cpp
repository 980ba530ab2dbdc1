// zarnself run as a process (the probe: the real start-up with a scripted user
// interface) against the fake agent service.
#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "selfservice/self_texts.h"

#include "tests/selfservice/selfservice_fixture.h"

namespace zarn {
namespace {

using test::ProcessResult;
using test::TempDir;
using test::WriteFile;

// Each test gets fresh folders, and the probe sees only what the test puts there. The agent is
// declared after the folders, so it is destroyed before they are removed.
class ZarnSelfProbe : public ::testing::Test {
 protected:
  // $B: the base folder with zarn-get.ini; $T: the user's folders and the fake's log.
  TempDir base, user;
  std::unique_ptr<fakes::FakeAgentService> agent;

  // The agent has to exist before WriteIni runs, since the ini file records its port. A second
  // call in the same test replaces the agent and rewrites the ini file for the new port.
  void StartAgent(const std::string& authType, const std::string& extraIni = "", int packages = 81) {
    agent = std::make_unique<fakes::FakeAgentService>(fakes::FakeAgentOptions::Tls(base / "public"));
    agent->SetEmptyPasswordLogin(authType == "nopassword");
    agent->AddUser("alice", "S3cr3t-pw", {});
    agent->SetLogFile(user / "req.log");
    agent->SetReply("packages.json", test::PackageFixture(packages));
    WriteIni(authType, extraIni);
  }
  // extraIni goes in as it stands after the [global] keys, so a plain key=value line in it belongs
  // to that section.
  void WriteIni(const std::string& authType, const std::string& extraIni = "") {
    WriteFile(base / "zarn-get.ini", "[global]\nzarnservice_port=" + std::to_string(agent->Port()) +
                                         "\npublic_dir=" + (base / "public") + "\nservice_auth_type=" + authType +
                                         "\n" + extraIni);
  }
  // RunProgram passes on exactly this map and inherits nothing, so the probe's home, config and
  // data folders all lie under the user's temporary folder. There is no PATH in it; tests that
  // start shell scripts add one.
  std::map<std::string, std::string> ProbeEnv() {
    return {{"QT_QPA_PLATFORM", "offscreen"},       {"HOME", user.path()},
            {"XDG_CONFIG_HOME", user / "config"},   {"XDG_DATA_HOME", user / "data"},
            {"XDG_RUNTIME_DIR", user.path()},       {"ZARN_PLATFORM_ROOT", user / "platform"},
            {"USER", "bob"},                        {"USERNAME", "bob"},
            {"USERDNSDOMAIN", "example.org"},       {"LANG", "C.UTF-8"},
            {"ASAN_OPTIONS", "detect_leaks=0"}};
  }
  // The probe run under a wrapper program (strace, say).
  ProcessResult ProbeUnder(std::vector<std::string> wrapper, std::vector<std::string> args) {
    std::vector<std::string> argv = std::move(wrapper);
    // The wrapper's words come first, so argv[0] is the wrapper or, when that is empty, the probe
    // itself. It is started by execve without a PATH search, so a wrapper needs its full path.
    argv.push_back(test::BinaryDir() + "/zarnself-probe");
    argv.push_back("--zarnbasedir=" + base.path());
    argv.insert(argv.end(), args.begin(), args.end());
    return test::RunProgram(argv, ProbeEnv());
  }
  ProcessResult Probe(std::vector<std::string> args) { return ProbeUnder({}, std::move(args)); }
  // rfind with position 0 can match only at the start of a line, which makes it a prefix test. The
  // lines come back whole and in their order of output.
  std::vector<std::string> Matching(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : test::Lines(text))
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // No log file yet reads as an empty log, so a test can poll this before the first request
  // arrives.
  std::string RequestLog() { return test::FileExists(user / "req.log") ? test::ReadFile(user / "req.log") : ""; }
};

TEST_F(ZarnSelfProbe, ShowsTheFirstPageOfTheFakesPackages) {
  StartAgent("nopassword");
  ProcessResult r = Probe({"--probe-print", "--probe-screenshot", user / "w.png"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The agent offers 81 packages by default: 80 fill the first page and one is left over, hence
  // page 1 of 2 and 80 cards below.
  EXPECT_EQ(Matching(r.out, "Page :"), std::vector<std::string>{"Page : 1/2"});
  auto cards = Matching(r.out, "Card : ");
  ASSERT_EQ(cards.size(), 80u);
  EXPECT_EQ(cards.front(), "Card : Pkg080");
  EXPECT_EQ(Matching(r.out, "List mode :"), std::vector<std::string>{"List mode : 0"});
  EXPECT_TRUE(Matching(r.out, "BOX").empty()) << r.out;
  // Even with the empty-password login the list is requested with a bearer token.
  EXPECT_NE(RequestLog().find("GET /packages.json?latest=1 auth=Bearer"), std::string::npos) << RequestLog();
  // This checks only that a picture of plausible size was written. file_size throws if there is
  // none, which fails the test too.
  EXPECT_GT(std::filesystem::file_size(user / "w.png"), 1000u);

  // Both list switches at once must still end in a single mode.
  r = Probe({"--list-install", "--list-non-install", "--probe-print"});
  EXPECT_EQ(Matching(r.out, "List mode :"), std::vector<std::string>{"List mode : 1"}) << r.out << r.err;
}

TEST_F(ZarnSelfProbe, HostileSearchTextStaysOneQueryValue) {
  StartAgent("nopassword");
  // Unencoded, the & would start a second latest parameter and the + could be read as a space.
  // Encoded, "a&latest=0 b+c" becomes a%26latest%3D0%20b%2Bc.
  ProcessResult r = Probe({"--search=a&latest=0 b+c", "--probe-print"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string log = RequestLog();
  EXPECT_NE(log.find("q=a%26latest%3D0%20b%2Bc"), std::string::npos) << log;
  for (const auto& line : test::Lines(log)) {
    size_t first = line.find("latest=");
    // The encoded search text holds "latest%3D", which this search does not match, so a second
    // "latest=" on a line could only be a real extra parameter.
    EXPECT_TRUE(first == std::string::npos || line.find("latest=", first + 1) == std::string::npos) << line;
  }
}

// No agent is started and no ini file written: printing the theme has to work without either.
TEST_F(ZarnSelfProbe, HostileThemesKeepTheStartValues) {
  std::string deep;
  // 5000 objects opened and never closed, 25000 characters in all: both cut short and nested
  // deeply enough to strain a recursive parser.
  for (int i = 0; i < 5000; ++i) deep += "{\"a\":";
  // The first two texts are broken JSON. The third is valid but has wrong types, a negative size
  // and a number beyond 32 bits (2^40). The last one is a good value, 0, that must be taken over;
  // it proves that the file is read at all, so the 16 in the other rows is a real fallback.
  struct Row {
    std::string text, radius;
  } rows[] = {
      {"{\"Card\":", "16"},
      {deep, "16"},
      {R"({"FontName":5,"Background":{"Form":"red","PanelTop":-1,"PanelLeft":1099511627776},"Card":{"Radius":"x"}})",
       "16"},
      {R"({"Card":{"Radius":0}})", "0"},
  };
  for (const auto& row : rows) {
    // Cut to 30 characters because the nested text would flood the failure message.
    SCOPED_TRACE(row.text.substr(0, 30));
    // Beside the program's own ini file, in local application data.
    WriteFile(user / "data/zarnself/theme_self_default.json", row.text);
    ProcessResult r = Probe({"--probe-print-theme", "-l", "warning"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto lines = test::Lines(r.out);
    // Whole lines are compared, so "Card.Radius 160" would not pass for "Card.Radius 16". The
    // third row sets Background.Form to "red", and the start value must still stand.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Background.Form #F5F5F7"), lines.end()) << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Card.Radius " + row.radius), lines.end()) << r.out;
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Card.ButtonInstall.Base #009EBD"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "FontName default"), lines.end());
  }
}

TEST_F(ZarnSelfProbe, LanguageFileByCodeAndNeverOutsideTheLanguagesFolder) {
  StartAgent("nopassword", "", 3);
  WriteFile(base / "languages/zarnself.de.po", "msgid \"Home\"\nmsgstr \"Startseite\"\n");
  // Where "../../x" would lead from the languages folder.
  WriteFile((std::filesystem::path(base.path()).parent_path() / "x.po").string(),
            "msgid \"Home\"\nmsgstr \"Outside\"\n");
  // Where "../x" would lead: languages/../x.po is x.po in the base folder.
  WriteFile(base / "x.po", "msgid \"Home\"\nmsgstr \"Outside\"\n");
  ProcessResult r = Probe({"--lang=de", "--probe-print"});
  EXPECT_EQ(Matching(r.out, "Menu :"), std::vector<std::string>{"Menu : Startseite"}) << r.out << r.err;
  // The menu must show the untranslated msgid, "Home"; "Outside" would mean that one of the
  // planted files was read. The last code has the Windows separator.
  for (const char* code : {"--lang=../../x", "--lang=../x", "--lang=..\\x"}) {
    r = Probe({code, "--probe-print"});
    EXPECT_EQ(Matching(r.out, "Menu :"), std::vector<std::string>{"Menu : Home"}) << code << r.out << r.err;
  }
  // This file lies beside the base folder, outside both temporary folders, so no destructor would
  // remove it.
  std::filesystem::remove(std::filesystem::path(base.path()).parent_path() / "x.po");
}

TEST_F(ZarnSelfProbe, SignInPathsAndNoSecretLeftBehind) {
  StartAgent("zarnserver-ldap", "use_kerberos=1\n");
  // Cancelling is not an error: the probe ends with 0, shows one dialog and does not ask again,
  // and the list stays empty.
  ProcessResult r = Probe({"--probe-prompter=cancel", "--probe-print"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  auto dialogs = Matching(r.out, "DIALOG Sign in:");
  ASSERT_EQ(dialogs.size(), 1u) << r.out;
  EXPECT_NE(dialogs[0].find("warning=Unable to login on local zarn service."), std::string::npos);
  EXPECT_TRUE(Matching(r.out, "Card :").empty());

  // The debug level makes the log as talkative as this test can, which gives the search for
  // secrets below more to look through.
  r = Probe({"--probe-prompter=login:alice:S3cr3t-pw", "-l", "debug", "--probe-print"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(Matching(r.out, "Card : ").size(), 80u) << r.out << r.err;
  std::string log = RequestLog();
  // Both runs share one request log, so a single login in all also shows that the cancelled run
  // sent none.
  size_t logins = 0;
  for (const auto& line : test::Lines(log)) logins += line.find("/login") != std::string::npos;
  EXPECT_EQ(logins, 1u) << log;
  EXPECT_NE(log.find("/login auth=Basic user=alice"), std::string::npos) << log;
  // Neither the password nor the token lies in any file of the user's folders or the log.
  auto tokens = agent->IssuedTokens();
  // One login, one token. This has to be an ASSERT because tokens[0] is read below.
  ASSERT_EQ(tokens.size(), 1u);
  // The walk covers the config, data and runtime folders from ProbeEnv and also the fake's own
  // request log, which lies in the same folder.
  for (const std::string& secret : {std::string("S3cr3t-pw"), tokens[0]})
    for (auto& f : std::filesystem::recursive_directory_iterator(user.path())) {
      if (f.is_regular_file()) {
        EXPECT_EQ(test::ReadFile(f.path().string()).find(secret), std::string::npos) << f.path();
      }
    }
  EXPECT_EQ(r.out.find("S3cr3t-pw"), std::string::npos);
  EXPECT_EQ(r.err.find("S3cr3t-pw"), std::string::npos);
  EXPECT_EQ(r.err.find(tokens[0]), std::string::npos);
}

TEST_F(ZarnSelfProbe, AServiceThatDoesNotAnswerEndsWithTheErrorBox) {
  StartAgent("nopassword");
  // Stopped only after the ini file was written, so the probe is sent to a port where the agent no
  // longer listens.
  agent->Stop();
  ProcessResult r = Probe({"--probe-print"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_EQ(Matching(r.out, "BOX error:").size(), 1u) << r.out;
}


// ---- Package actions and pages through the probe

const char* kFirefoxEntry =
    R"({"package":"jyn-firefox","name":"Firefox","package_uuid":"ff-uuid","version":"120.0-1","description":"Browser"})";

// Adds a scripted task to the fake, and a way to run the probe in the background while the test
// goes on. The thread writes result and then sets ended, so result may be read once ended is true
// or the thread is joined.
class ZarnSelfProbeActions : public ZarnSelfProbe {
 protected:
  // The given packages take the place of the 81 that StartAgent sets. All replies are in place
  // before a probe starts.
  void StartWith(const std::string& packages, const std::string& extraIni = "") {
    StartAgent("nopassword", extraIni);
    agent->SetReply("packages.json", fakes::AgentJson::parse(packages));
    // The catalogue update of the new token enqueues nothing here.
    agent->SetRawReply("update.json", "{}");
    // The script runs through to TASK_FINISH, so a clicked action completes without further help
    // from the test.
    agent->SetTaskTimeline({{"TASK_START", 10, "Installing", 0, ""},
                            {"TASK_STATUS", 50, "Installing", 300, ""},
                            {"TASK_FINISH", 100, "Done", 300, ""}});
    // The events feed starts from the last event there is.
    agent->PushEvent("PRINT", "start");
  }
  // Counts lines that contain the text, not its occurrences; two on one line count once.
  size_t LogLines(const std::string& text) {
    size_t n = 0;
    for (const auto& l : test::Lines(RequestLog())) n += l.find(text) != std::string::npos;
    return n;
  }
  // The probe on an X server of its own (xvfb-run), in a thread of the test, so
  // the test can change the fake while the probe runs.
  void StartOnXServer(std::vector<std::string> args) {
    // xvfb-run is a shell script that calls other programs, which is why PATH is set below. With
    // -a it looks for a free display number, so test runs side by side do not collide.
    std::vector<std::string> argv = {"/usr/bin/xvfb-run", "-a", test::BinaryDir() + "/zarnself-probe",
                                     "--zarnbasedir=" + base.path()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = ProbeEnv();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["PATH"] = "/usr/bin:/bin";
    // argv and env are captured by value because this method returns while the thread still uses
    // them. Call it once per test: assigning to a thread that is not yet joined terminates the
    // program.
    running = std::thread([this, argv, env] {
      result = test::RunProgram(argv, env);
      ended = true;
    });
  }
  // Looks at the condition every 50 ms until it holds or ms have passed.
  bool Within(int ms, const std::function<bool()>& condition) {
    // The condition is looked at before the clock, so it is checked at least once, and once more
    // after the last sleep. Negated, as in EXPECT_FALSE(Within(...)), the call shows that
    // something stayed unchanged for the whole time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // A failed ASSERT leaves the test body before its own join. Destroying a joinable thread would
  // terminate the whole test program, and the probe still needs the agent and the folders.
  void TearDown() override {
    if (running.joinable()) running.join();
  }
  std::thread running;
  std::atomic<bool> ended{false};
  ProcessResult result;
};

TEST_F(ZarnSelfProbeActions, InstallClickRunsTheTaskToInstalled) {
  for (bool tasks : {false, true}) {
    SCOPED_TRACE(tasks ? "task dialog open first" : "no dialog");
    // The second round must start with an empty log, or the exact counts below would include the
    // first round.
    std::filesystem::remove(user / "req.log");
    StartWith("[" + std::string(kFirefoxEntry) + "]");
    std::vector<std::string> args = {"--probe-click", "Firefox:Install", "--probe-print-card", "Firefox"};
    if (tasks) args.push_back("--probe-show-tasks");
    ProcessResult r = Probe(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(Matching(r.out, "CARD Firefox"),
              std::vector<std::string>{"CARD Firefox action=Installed (hidden) remove=shown cancel=hidden icon=default "
                                       "description=Browser"})
        << r.out;
    // %7B and %7D are the braces around the uuid: the install is requested by package uuid, not by
    // name.
    EXPECT_EQ(LogLines("GET /install.json?package=%7Bff-uuid%7D&force=0&notify_server_on_finish=1 auth=Bearer"), 1u)
        << RequestLog();
    // The first list, then one more when the task ended.
    EXPECT_EQ(LogLines("GET /packages.json?latest=1 "), 2u) << RequestLog();
    EXPECT_TRUE(Matching(r.out, "BOX").empty()) << r.out;
  }
}

TEST_F(ZarnSelfProbeActions, ARemovalByNameStaysOneQueryValue) {
  StartWith(R"([{"package":"evil&force=1#","name":"Evil","package_uuid":"new","version":"1.0-1",
    "installed":{"install_status":"OK","package_uuid":"old","version":"1.0-1"}}])",
            "uninstall_allowed=1\n");
  ProcessResult r = Probe({"--probe-click", "Evil:Remove", "--probe-print-card", "Evil"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The removal goes by name. Unencoded, the & would add a second force parameter and the # would
  // cut off everything after it; encoded, the name is evil%26force%3D1%23.
  EXPECT_EQ(LogLines("GET /remove.json?package=evil%26force%3D1%23&force=0&notify_server_on_finish=1 "), 1u)
      << RequestLog();
  // The encoded name contains "force%3D1", so it does not count here.
  EXPECT_EQ(LogLines("force=1"), 0u) << RequestLog();
  // Removed: the card offers the install again.
  EXPECT_NE(r.out.find("CARD Evil action=Install (shown)"), std::string::npos) << r.out;
}

TEST_F(ZarnSelfProbeActions, HostilePackageDataReadsNoFileAndOpensOnlyWebLinks) {
  StartWith(R"([{"package":"jyn-hostile","name":"Hostile","package_uuid":"h","version":"1",
      "signature_date":"2026-01-02T00:00:00","icon_sha256sum":"../../../../evil",
      "description":"<b>x</b><img src=/etc/hosts>","homepage":"file:///etc/passwd","changelog":"smb://host/x"},
    {"package":"jyn-good","name":"Good","package_uuid":"g","version":"1","signature_date":"2026-01-01T00:00:00",
      "homepage":"https://example.org/"}])");
  // Where the sum would lead from both icon folders.
  WriteFile(user / "evil.png", "x");
  // Four steps up from data/zarnconsole/cache/icons is the user's folder itself, hence the
  // evil.png there; this one serves the icon folder under the base.
  WriteFile(base / "evil.png", "x");
  bool strace = test::FileExists("/usr/bin/strace");
  std::vector<std::string> open;
  for (const char* title : {"Hostile", "Good"}) {
    std::vector<std::string> args = {"--probe-print-card", title, "--probe-open-details", title,
                                     "--probe-click-links"};
    // strace reports on standard error, so the trace arrives in r.err. %file covers every call
    // that takes a file name, so even a lookup without opening would show. Without strace only the
    // output checks remain.
    ProcessResult r = strace ? ProbeUnder({"/usr/bin/strace", "-f", "-e", "trace=%file"}, args) : Probe(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err.substr(0, 4000);
    if (strace) {
      EXPECT_NE(r.err.find("openat("), std::string::npos);  // the trace is there
      EXPECT_EQ(r.err.find("evil.png"), std::string::npos);
    }
    for (const auto& l : Matching(r.out, "OPEN ")) open.push_back(l);
    if (std::string(title) == "Hostile") {
      // The card keeps the description as plain text, while the details below must have it
      // escaped.
      EXPECT_NE(r.out.find("CARD Hostile action=Install (shown) remove=hidden cancel=hidden icon=default "
                           "description=<b>x</b><img src=/etc/hosts>"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos) << r.out;
    }
  }
  // The links of both packages were clicked. The one that opened proves that clicking works, so
  // the missing file: and smb: links were really held back.
  EXPECT_EQ(open, std::vector<std::string>{"OPEN https://example.org/"});
  // A sum that is no plain name must not be requested from the service either.
  EXPECT_EQ(RequestLog().find("download_icons"), std::string::npos) << RequestLog();
}

TEST_F(ZarnSelfProbeActions, ScreenReadersReadTheSearchBoxAndTheFocusedCard) {
  for (const char* tool : {"/usr/libexec/at-spi-bus-launcher", "/usr/bin/xvfb-run", "/usr/bin/dbus-run-session"})
    if (!test::FileExists(tool)) GTEST_SKIP() << tool << " missing";
  // The status is also non-zero, 127, if Python itself is missing.
  if (test::RunProgram({"/usr/bin/python3", "-c", "from gi.repository import Gio"}, {}).status != 0)
    GTEST_SKIP() << "no GLib bindings for Python";
  StartWith("[" + std::string(kFirefoxEntry) + "]");
  std::string probe = test::BinaryDir() + "/zarnself-probe --zarnbasedir=" + base.path() +
                      " --probe-focus-card Firefox --probe-wait 60000";
  std::string tree = std::string(ZARN_SOURCE_DIR) + "/tests/a11y/tree.py";
  // The reader's exit code is kept in R before the kill, so that the script ends with it and not
  // with the status of kill.
  std::string script =
      "/usr/libexec/at-spi-bus-launcher --launch-immediately & BUS=$!; "
      "QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 " + probe + " >/dev/null 2>&1 & P=$!; "
      "/usr/bin/python3 " + tree + " --timeout 40 --wait-for \"text name='EdSearch' desc='Search'\" "
      "--wait-for \"push button name='Firefox Action Install'\"; R=$?; kill $P $BUS; exit $R";
  auto env = ProbeEnv();
  env["PATH"] = "/usr/bin:/bin";
  ProcessResult r = test::RunProgram({"/usr/bin/xvfb-run", "-a", "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script}, env);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("text name='EdSearch' desc='Search'"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("push button name='Firefox Action Install'"), std::string::npos) << r.out;
}

TEST_F(ZarnSelfProbeActions, OnAnXServerTheCardsGoWithTheServiceAndComeBackWithIt) {
  if (!test::FileExists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run missing";
  StartWith("[" + std::string(kFirefoxEntry) + "]");
  const std::string watch = user / "watch.txt";
  // Gives the newest line of the watch file without its first word. A missing or empty file gives
  // an empty text, and a line without a space comes back whole, since npos + 1 is 0.
  auto last = [&] {
    auto lines = test::FileExists(watch) ? test::Lines(test::ReadFile(watch)) : std::vector<std::string>{};
    return lines.empty() ? std::string() : lines.back().substr(lines.back().find(' ') + 1);
  };
  // Compared as whole texts, so "shown" also demands an empty status.
  const std::string shown = "cards=1 status=", gone = "cards=0 status=" + SelfText(st::ServiceNotRunning);
  StartOnXServer({"--probe-watch", watch});
  // Watching ended as well stops the wait early if the probe dies; the next check then reports its
  // output.
  ASSERT_TRUE(Within(60000, [&] { return last() == shown || ended; })) << last();
  ASSERT_EQ(last(), shown) << result.out << result.err;
  // Down, on the same port with the same certificate when it comes back.
  agent->Stop();
  // Waits are bounds for a stuck program, not speed targets: a loaded machine may take long.
  EXPECT_TRUE(Within(60000, [&] { return last() == gone; })) << last();
  // Half a minute without the service: still running, no cards, no box.
  EXPECT_FALSE(Within(30000, [&] { return last() != gone || ended; })) << last();
  // The running probe read the port from the ini file at its start, so the agent can only be found
  // again on that port.
  agent->Restart();
  EXPECT_TRUE(Within(60000, [&] { return last() == shown; })) << last();
  // This file tells the probe to finish, so that the join can return.
  WriteFile(watch + ".stop", "");
  running.join();
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(Matching(result.out, "BOX").empty()) << result.out;
}

TEST_F(ZarnSelfProbeActions, OnAnXServerAMissingIconIsAskedOnceAndShownWhenItComes) {
  if (!test::FileExists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run missing";
  Json packages = test::PackageFixture(81);
  packages[80]["name"] = "Iconic";  // the newest: first on page 1
  packages[80]["icon_sha256sum"] = "ab12";
  StartWith(packages.dump());
  const std::string shot = user / "i.png";
  StartOnXServer({"--probe-page-away", "3", "--probe-wait-icons", "1", "--probe-print-card", "Iconic",
                  "--probe-screenshot", shot});
  // The icon is delivered only after the request is in the log, so the card has to take it up
  // while the probe is running.
  ASSERT_TRUE(Within(60000, [&] { return LogLines("download_icons") >= 1 || ended; })) << RequestLog();
  for (const auto& r : agent->LogOf("download_icons")) EXPECT_EQ(r.body, R"(["ab12"])");
  QImage red(48, 48, QImage::Format_ARGB32);
  red.fill(Qt::red);
  ASSERT_TRUE(red.save(QString::fromStdString(user / "red.png")));
  // This folder is under user/data, the probe's XDG_DATA_HOME. The result 1 means that one icon
  // was delivered.
  EXPECT_EQ(agent->DeliverIcons(user / "data/zarnconsole/cache/icons", test::ReadFile(user / "red.png")), 1);
  running.join();
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("ICONS 1"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("CARD Iconic action=Install (shown) remove=hidden cancel=hidden icon=sum:ab12"),
            std::string::npos)
      << result.out;
  // The card's picture, red, is on the screenshot.
  QImage taken(QString::fromStdString(shot));
  ASSERT_FALSE(taken.isNull());
  int reds = 0;
  for (int y = 0; y < taken.height(); ++y)
    for (int x = 0; x < taken.width(); ++x) reds += taken.pixelColor(x, y) == QColor(Qt::red);
  // The icon has 48 x 48 = 2304 pixels; asking for 1600 leaves room for edges changed in drawing.
  EXPECT_GE(reds, 40 * 40);
}

}  // namespace
}  // namespace zarn
