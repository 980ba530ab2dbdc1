// The local-service actions of zarn-get (install, remove, upgrade, update, audit,
// forget, tasks, cancel, ping, ...) and self. One request per action word (one per
// package for install, remove, forget and show), every query value
// percent-encoded; the tasks the service enqueued are then followed through the
// events and tasks poll threads, whose notifications run in the main thread while
// it waits, until none of them is running or pending.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "cli/zarnget.h"
#include "connections/local_service.h"
#include "connections/local_service_api.h"
#include "connections/main_thread_dispatcher.h"
#include "connections/uZARNPollThreads.h"
#include "core/jynlogging.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/zarn_settings.h"
#include "core/zarnutils.h"
#include "platform/clock.h"

namespace zarn {

namespace api = localservice;

namespace {

constexpr const char* kUnableToAuthenticate = "Unable to authenticate on local service";
constexpr const char* kTimeoutWaitingForEvents = "Timeout waiting for events";

// The actions that wait for their tasks unless --waitevents says otherwise.
constexpr std::string_view kWaitingActions[] = {
    "update", "update-status", "upgrade", "register", "install", "remove", "forget",
    "audit", "download", "zarnwua-scan", "zarnwua-download", "zarnwua-install", "longtask"};
// The actions that fall back on the token of the current user.
constexpr std::string_view kOwnTokenActions[] = {
    "update", "update-status", "download-upgrade", "upgrade", "zarnwua-scan",
    "zarnwua-download", "zarnwua-install", "longtask", "tasks"};

template <size_t N>
bool IsOneOf(const std::string& word, const std::string_view (&words)[N]) {
  for (std::string_view w : words)
    if (word == w) return true;
  return false;
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Straight to stdout, also in quiet mode and with an output format.
void WriteText(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The progress dots carry no line end, so without the flush a buffered stdout could hold them
  // back.
  std::fflush(stdout);
}

void WriteLine(const std::string& text) { WriteText(text + "\n"); }

int64_t NowMs() { return platform::CurrentClock().MonotonicMs(); }

// Answers null for a missing key or a value that is not an object, so callers can probe service
// replies of any shape. The pointer refers into the given object and holds just as long as that
// lives unchanged.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A text member as it is, another value as JSON text; "" when absent or null.
std::string MemberText(const Json& object, const char* key) {
  const Json* v = Member(object, key);
  if (!v || v->is_null()) return "";
  return v->is_string() ? v->get<std::string>() : v->dump();
}

double MemberNumber(const Json& object, const char* key) {
  const Json* v = Member(object, key);
  return v && v->is_number() ? v->get<double>() : 0.0;
}

// Ids are compared as JSON values, so the number 5 and the text "5" differ, and a task without an
// id matches nothing, not even another one without.
bool SameTask(const Json& a, const Json& b) {
  const Json* ia = Member(a, api::kTaskId);
  const Json* ib = Member(b, api::kTaskId);
  return ia && ib && *ia == *ib;
}

// Overwrites key by key and keeps keys that source lacks, so a short progress event does not erase
// what the enqueuing reply told about the task.
void MergeInto(Json& target, const Json& source) {
  if (!target.is_object() || !source.is_object()) return;
  for (const auto& [key, value] : source.items()) target[key] = value;
}

std::string ProgressText(const std::string& label, double progress) {
  char percent[64];
  // Rounded to a whole number: the label "Running" with 49.6 gives "Running : 50% completed".
  std::snprintf(percent, sizeof percent, "%.0f", progress);
  return label + " : " + percent + "% completed";
}

// name=value with the value percent-encoded: a value never adds a pair of its own.
std::string Pair(const std::string& name, const std::string& value) { return name + "=" + PercentEncode(value); }

std::string JoinPairs(const TStringArray& pairs) {
  std::string out;
  // The pairs are joined as they are; encoding belongs to Pair, since encoding here would also hit
  // the = and & signs.
  for (const std::string& p : pairs) out += (out.empty() ? "" : "&") + p;
  return out;
}

std::string JoinArgs(const TStringArray& args, const char* separator) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) out += (i ? separator : "") + args[i];
  return out;
}

TStringArray operator+(TStringArray a, const TStringArray& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// ---- Token ------------------------------------------------------------------------

void PZarnGet::GetServiceTokenFromEnv() {
  // The first source present wins, and the environment counts just when ZARNSERVICE_USER names the
  // same user as GetServiceUser(), so a token meant for someone else is not picked up. When no
  // branch applies, a token already set stays.
  if (HasOption("zarnservice-token")) {
    ServiceToken = GetOptionValue("zarnservice-token");
  } else if (HasOption("zarnservice_token")) {
    ServiceToken = GetOptionValue("zarnservice_token");
  } else if (Env("ZARNSERVICE_USER") == GetServiceUser()) {
    ServiceToken = Env("ZARNSERVICE_TOKEN");
    // Replaced together with the token, so groups of an earlier identity do not mix with the new
    // ones.
    ServiceGroups.clear();
    for (std::string& g : SplitCommaList(Env("ZARNSERVICE_GROUPS")))
      if (!g.empty()) ServiceGroups.push_back(std::move(g));
  }
}

// ---- The action ---------------------------------------------------------------------

void PZarnGet::DoServiceAction() {
  const int32_t trycount = StrToInt32(GetCmdParam("trycount", "1"));
  const int32_t retrydelay = StrToInt32(GetCmdParam("retrydelay", "2"));
  int64_t wait = StrToInt32(GetCmdParamEx("waitevents", '\0', "-1"));
  // A negative value, the default, means choose by action: "install" waits 7200 seconds, "list" 0.
  // An explicit --waitevents=0 stays 0, so no poll threads are started and the tasks are not
  // followed.
  if (wait < 0) wait = IsOneOf(Action, kWaitingActions) ? 7200 : 0;

  if (Action != "ping") {
    if (ServiceUser.empty()) ServiceUser = GetServiceUser();
    GetServiceTokenFromEnv();
    // Without a token from an option or the environment, these actions take
    // GetLocalServiceToken(), while the others must log in and end here if that fails.
    if (ServiceToken.empty() && IsOneOf(Action, kOwnTokenActions)) {
      ServiceToken = GetLocalServiceToken();
    } else if (ServiceToken.empty()) {
      std::string error;
      if (!LocalServiceLogin(ServiceUser, error)) {
        WriteLine(kUnableToAuthenticate);
        SetExitCode(ecLocalAuthFailed);
        return;
      }
    }
    if (wait > 0) {
      // The setting is in seconds. Polling starts before anything is enqueued, so that the events
      // of a task that ends quickly are not missed. The handlers run later, inside
      // CheckSynchronize, when HandleEnqueueResult has already put the tasks into PendingTasks for
      // them to match.
      const int64_t pollMs = static_cast<int64_t>(ZarnSettings().ZarnservicePollTimeout) * 1000;
      eventsThread_ = std::make_unique<TPollZarnserviceThread>(
          api::kEventsPath, nullptr, pollMs, -1, [this](TPollZarnserviceThread& t) { OnServiceEvents(t); });
      tasksThread_ = std::make_unique<TPollZarnserviceThread>(
          api::kTasksPath, nullptr, pollMs, -1, [this](TPollZarnserviceThread& t) { OnServiceTasks(t); });
      for (TPollZarnserviceThread* t : {eventsThread_.get(), tasksThread_.get()}) {
        t->SetToken(ServiceToken);
        t->Start();
      }
    }
  }

  WaitStart = NowMs();
  PendingTasks = Json::array();
  try {
    TStringArray common = {Pair("notify_user", GetCmdParam("notify_user", "1"))};
    if (HasOption("notify_server")) common.push_back(Pair("notify_server", GetCmdParam("notify_server", "0")));
    if (HasOption("update")) common.push_back(Pair("update", GetCmdParam("update", "0")));
    if (HasOption('f', "force")) common.push_back("force=1");
    // Parsing and writing the date again sends one uniform ISO form whatever accepted form was
    // typed.
    for (const char* name : {"start_not_before", "start_not_after"})
      if (HasOption(name))
        common.push_back(Pair(name, DateTimeToIsoStr(IsoStrToDateTime(GetCmdParam(name)))));
    if (HasOption("priority")) common.push_back(Pair("priority", GetCmdParam("priority")));
    if (HasOption("always_append")) common.push_back("always_append=1");
    if (HasOption("always_replace")) common.push_back("always_replace=1");
    // The update goes out ahead of the action's own request; its tasks join PendingTasks, so the
    // one wait below covers both.
    if (HasOption('u', "update")) HandleEnqueueResult(Enqueue("update.json?" + JoinPairs(common)));
    SendServiceRequest(JoinPairs(common), trycount, retrydelay);
    WaitForServiceTasks(wait);
  } catch (...) {
    // A failure still ends the threads and writes the result gathered so far, then passes the
    // error on to the caller.
    SetExitCode(ecTriggerLocalAgentTaskFailed);
    EndServiceThreads();
    OutputServiceResult();
    throw;
  }
  EndServiceThreads();
  OutputServiceResult();
}

std::optional<Json> PZarnGet::Enqueue(const std::string& pathWithQuery) {
  std::optional<Json> reply = ZARNLocalGetSO(pathWithQuery, ServiceToken);
  // Noted after the reply, so OnServiceTasks can tell whether a tasks report was asked for before
  // the service had answered this request.
  lastEnqueueReplyMs_ = NowMs();
  return reply;
}

// Maps the action word to its request. Words that start work go through Enqueue and
// HandleEnqueueResult, which fill PendingTasks for the wait; words that ask or cancel put their
// reply into Result and leave PendingTasks alone. An unknown word matches no branch and sends
// nothing.
void PZarnGet::SendServiceRequest(const std::string& common, int trycount, int retrydelay) {
  // The common pairs followed by the action's own.
  auto query = [&](const TStringArray& own) { return JoinPairs(TStringArray{common} + own); };
  auto option = [&](const char* name) {
    return HasOption(name) ? TStringArray{Pair(name, GetOptionValue(name))} : TStringArray{};
  };
  // All packages form one comma-joined value here, whereas install, remove and forget below send a
  // request for each.
  auto packages = [&] { return Args.empty() ? TStringArray{} : TStringArray{Pair(api::kPackageKey, JoinArgs(Args, ","))}; };
  auto enqueue = [&](const std::string& path, const TStringArray& own) {
    HandleEnqueueResult(Enqueue(path + "?" + query(own)));
  };
  const std::string& a = Action;
  if (a == "longtask") enqueue("longtask.json", {});
  else if (a == "update") enqueue("update.json", {});
  else if (a == "download-upgrade") enqueue("download_upgrade.json", option("only_priorities"));
  else if (a == "update-status") enqueue("update_status.json", {});
  else if (a == "audit") enqueue("audit.json", packages());
  else if (a == "register") enqueue("register.json", {});
  else if (a == "restart-zarnservice") HandleEnqueueResult(Enqueue("zarnservicerestart.json"));
  else if (a == "download") enqueue("download.json", packages());
  else if (a == "install" || a == "remove" || a == "forget") {
    const TStringArray own = option("only_priorities") + option("only_if_not_process_running");
    // A missing reply throws out of the loop, so later packages are not requested; a reply without
    // tasks just sets the exit code and the loop goes on.
    for (const std::string& package : Args) enqueue(a + ".json", own + TStringArray{Pair(api::kPackageKey, package)});
  } else if (a == "upgrade") {
    const std::string path = "upgrade.json?" + query(option("only_priorities") + option("only_if_not_process_running"));
    std::optional<Json> reply = Enqueue(path);
    LogMessage("Upgrade enqueued...", LogLevel::DEBUG);
    HandleEnqueueResult(reply);
  } else if (a == "zarnwua-scan") enqueue("trigger_zarnwua_scan", {});
  else if (a == "zarnwua-download") enqueue("trigger_zarnwua_download", option("uuids"));
  else if (a == "zarnwua-install") enqueue("trigger_zarnwua_install", option("uuids"));
  else if (a == "checkupgrades") enqueue("checkupgrades.json", {});
  else if (a == "cancel") {
    // Called without Enqueue, since a cancel adds no task to follow and so leaves
    // lastEnqueueReplyMs_ alone. No reply is stored as null.
    std::optional<Json> reply = ZARNLocalGetSO(std::string(api::kCancelRunningTaskPath) + "?" + common, ServiceToken);
    Result["result"] = reply.value_or(Json(nullptr));
    if (reply && reply->is_object()) WriteLine("Cancelled " + MemberText(*reply, api::kDescription));
    else WriteLine("No running tasks");
  } else if (a == "cancel-all") {
    std::optional<Json> reply = ZARNLocalGetSO(std::string(api::kCancelAllTasksPath) + "?" + common, ServiceToken);
    Result["result"] = reply.value_or(Json(nullptr));
    if (reply && reply->is_array()) {
      for (const Json& task : *reply) WriteLine("Cancelled " + MemberText(task, api::kDescription));
    } else {
      WriteLine("No running tasks");
    }
  } else if (a == "tasks") {
    Result["result"] = ZARNLocalGetSO(std::string(api::kTasksPath) + "?" + common, ServiceToken).value_or(Json(nullptr));
  } else if (a == "ping") {
    // Unreachable until a reply says otherwise.
    SetExitCode(ecLocalServiceUnreachable);
    // With trycount 3 and retrydelay 2 there are up to three calls, with a 2 second pause after
    // the first and the second and none after the last. An exception counts as a failed try.
    for (int attempt = 1; attempt <= trycount; ++attempt) {
      if (trycount > 1) PrintFmt("Trying %/%", {attempt, trycount});
      std::optional<Json> reply;
      try {
        reply = ZARNLocalGetSO(api::kPingPath);
      } catch (const std::exception& e) {
        SynLog(sllDebug, FormatStr("ping: %", e.what()));
      }
      if (reply) {
        const std::string version = MemberText(*reply, api::kVersion);
        Print("ZarnService version: " + version);
        Result["result"] = version;
        SetRawExitCode(0);
        break;
      }
      if (attempt < trycount) platform::CurrentClock().SleepMs(static_cast<int64_t>(retrydelay) * 1000);
    }
  } else if (a == "show") {
    Json results = Json::array();
    for (const std::string& package : Args) {
      Json doc;
      // A package whose request gives false is left out, so the list can be shorter than Args; a
      // reply without a result member adds null instead.
      if (ZARNLocalJsonGet(doc, std::string(api::kPackageDetailsPath) + "?" + query({Pair(api::kPackageKey, package)}),
                           ServiceToken)) {
        const Json* r = Member(doc, api::kResult);
        results.push_back(r ? *r : Json(nullptr));
      }
    }
    Result["result"] = std::move(results);
  } else if (a == "list") {
    Json doc;
    const TStringArray q = Args.empty() ? TStringArray{} : TStringArray{Pair("q", JoinArgs(Args, " "))};
    if (ZARNLocalJsonGet(doc, std::string(api::kStatusPath) + "?" + query(q), ServiceToken))
      Result["result"] = std::move(doc);
  } else if (a == "search") {
    TStringArray own = Args.empty() ? TStringArray{} : TStringArray{Pair("q", JoinArgs(Args, ","))};
    own.push_back(HasOption("newest") ? "latest=1" : "latest=0");
    Json doc;
    if (ZARNLocalJsonGet(doc, std::string(api::kPackagesPath) + "?" + query(own), ServiceToken))
      Result["result"] = std::move(doc);
  }
}

bool PZarnGet::HandleEnqueueResult(const std::optional<Json>& reply) {
  if (!reply) throw Exception("ERROR: No result from zarnservice");
  if (Member(*reply, api::kMsg)) Print(MemberText(*reply, api::kMsg));
  const Json* tasks = Member(*reply, api::kTasks);
  // A "tasks" that is not an array counts as missing.
  if (tasks && tasks->is_array()) {
    for (const Json& task : *tasks) {
      if (!task.is_object()) continue;
      PendingTasks.push_back(task);
      LogMessage("Task " + MemberText(task, api::kTaskId) + " added to queue", LogLevel::DEBUG);
    }
    // An empty array is accepted too: nothing is added, and the wait returns at once if
    // PendingTasks is still empty.
    return true;
  }
  Print("Unexpected response: No task enqueud.");
  SetExitCode(ecLocalAgentTaskError);
  return false;
}

// ---- Following the tasks ------------------------------------------------------------------

void PZarnGet::WaitForServiceTasks(int64_t waitSeconds) {
  // Without the events thread no report would come in, and without tasks there is nothing to
  // follow.
  if (waitSeconds <= 0 || !eventsThread_ || PendingTasks.empty()) return;
  // An unset ActiveTasks means that no usable tasks report has come yet, so the loop goes on; an
  // empty one means that none of our tasks is running or pending, which ends it.
  while ((!ActiveTasks || !ActiveTasks->empty()) && !eventsThread_->Finished()) {
    try {
      // WaitStart moves forward with reports from a connected thread, so this limits the silence,
      // not the whole run: with 7200, a task of three hours is followed to its end as long as the
      // service keeps answering.
      if (NowMs() - WaitStart > waitSeconds * 1000) throw Exception(kTimeoutWaitingForEvents);
      // Up to a second for the next report, woken by it; then the reports that
      // follow within 100 ms of each other (both feeds answer on one change).
      if (CheckSynchronize(1000))
        while (CheckSynchronize(100)) {
        }
      // The handlers store their exceptions instead of letting them out through CheckSynchronize;
      // exchange clears the slot, so an error is raised once.
      if (handlerError_) std::rethrow_exception(std::exchange(handlerError_, nullptr));
    } catch (const std::exception& e) {
      WriteLine(std::string("Cancelled ") + e.what());
      // A wait that gave up does not know how the tasks ended.
      SetExitCode(ecLocalAgentTaskError);
      break;
    }
  }
}

void PZarnGet::EndServiceThreads() {
  if (!eventsThread_ && !tasksThread_) return;
  // Nothing new is queued from here on; the notifications already handed over
  // still run, then the threads end.
  for (TPollZarnserviceThread* t : {eventsThread_.get(), tasksThread_.get()})
    if (t) t->Stop();
  while (CheckSynchronize(0)) {
  }
  // An error kept while draining has no wait left to raise it, so it is dropped.
  handlerError_ = nullptr;
  for (TPollZarnserviceThread* t : {eventsThread_.get(), tasksThread_.get()})
    if (t) t->Abort();
}

void PZarnGet::ReleaseServiceThreads() {
  eventsThread_.reset();
  tasksThread_.reset();
}

void PZarnGet::OnServiceEvents(TPollZarnserviceThread& sender) {
  try {
    std::lock_guard g(serviceLock_);
    // A thread that only reports errors does not keep the wait alive.
    if (sender.Connected()) WaitStart = NowMs();
    std::optional<Json> answer = sender.LastResult();
    // A poll without a result shows as a dot, a sign that the wait is still going on.
    if (!answer) {
      WriteText(".");
      return;
    }
    if (!answer->is_array()) return;
    for (const Json& event : *answer) {
      // The inner try limits a malformed event to itself; the rest of the array is still handled.
      try {
        const std::string type = MemberText(event, api::kEventType);
        if (type.rfind(api::kTaskEventPrefix, 0) == 0) {
          const std::string kind = type.substr(std::string_view(api::kTaskEventPrefix).size());
          const Json* data = Member(event, api::kEventData);
          if (!data || !data->is_object()) continue;
          // Events of tasks that are not in PendingTasks find no entry and are skipped, so other
          // work of the service does not show as progress here.
          Json* task = nullptr;
          for (Json& t : PendingTasks)
            if (SameTask(t, *data)) task = &t;
          if (!task) continue;
          MergeInto(*task, *data);
          if (kind == "START") {
            PrintProgress(MemberText(*data, api::kDescription));
          } else if (kind == "PROGRESS") {
            PrintProgress(ProgressText(MemberText(*data, api::kRunStatus), MemberNumber(*data, api::kProgress)));
          } else if (kind == "STATUS") {
            PrintProgress(ProgressText(MemberText(*data, api::kDescription), MemberNumber(*data, api::kProgress)));
          } else if (kind == "FINISH" || kind == "ERROR" || kind == "CANCEL") {
            Print("");
            Print(MemberText(*data, api::kSummary));
            // ERROR and CANCEL change the exit code, while the wait goes on for the remaining
            // tasks.
            if (kind != "FINISH") SetExitCode(ecLocalAgentTaskError);
          }
        } else if (type == api::kPrintEvent) {
          Print("\r" + MemberText(event, api::kEventData));
        }
      } catch (const std::exception& e) {
        const std::string text = FormatStr("Error listening to events: %", e.what());
        SynLog(sllException, text);
        Print("\r" + text);
      }
    }
  } catch (...) {
    // Keeps the first error for WaitForServiceTasks to raise; later ones do not replace it.
    if (!handlerError_) handlerError_ = std::current_exception();
  }
}

void PZarnGet::OnServiceTasks(TPollZarnserviceThread& sender) {
  try {
    const bool connected = sender.Connected();
    if (connected) WaitStart = NowMs();
    TasksStatus = sender.LastResult();
    ServiceConnected = connected;
    // A report without an object leaves ActiveTasks as it was, so a lost connection does not look
    // like finished tasks.
    if (!TasksStatus || !TasksStatus->is_object()) return;
    // Asked before the last enqueuing reply came in, the report may not know
    // those tasks yet: it must not end the wait.
    if (sender.LastResultAskedMs() <= lastEnqueueReplyMs_) return;
    const Json* running = Member(*TasksStatus, api::kRunning);
    const Json* pending = Member(*TasksStatus, api::kPending);
    // Collects just the tasks enqueued here. With 7 and 8 enqueued, a report with 7 running and 9
    // pending gives a list of 7 and the wait goes on; once neither 7 nor 8 is reported, the list
    // is empty and the wait ends.
    Json active = Json::array();
    for (Json& task : PendingTasks) {
      if (running && SameTask(*running, task)) {
        MergeInto(task, *running);
        active.push_back(*running);
      }
      if (pending && pending->is_array()) {
        for (const Json& p : *pending) {
          if (!SameTask(p, task)) continue;
          active.push_back(task);
          MergeInto(task, p);
          break;
        }
      }
    }
    ActiveTasks = std::move(active);
  } catch (...) {
    if (!handlerError_) handlerError_ = std::current_exception();
  }
}

// ---- self -----------------------------------------------------------------------------------

void PZarnGet::DoSelf() {
  if (ServiceUser.empty()) ServiceUser = GetServiceUser();
  std::string error;
  if (ServiceToken.empty()) LocalServiceLogin(ServiceUser, error);
  // The token is tested rather than the login's answer, so one set beforehand passes without a
  // login.
  if (ServiceToken.empty()) {
    WriteLine("Authentication error: " + error);
    SetExitCode(ecLocalAuthFailed);
    return;
  }
  Result["result"] = Json{{"username", ServiceUser},
                          {"usergroups", ServiceGroups},
                          {"authtoken", ServiceToken},
                          {"verify_cert", LocalServiceCertificatePath()},
                          {"local_url", LocalServiceUri("")}};
}

}  // namespace zarn
