// Host words: the inventory query of list-hosts, and trigger-action, which selects
// hosts with the same query and sends them one signed remote action.
#include <algorithm>
#include <cstdio>

#include "cli/command_line.h"
#include "cli/request_helpers.h"
#include "connections/mgmt_server_api.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uzarnserverconnection.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/names_dates.h"
#include "core/zarnutils.h"
#include "crypto/uzarnsigner.h"

namespace zarn {

namespace {

// Columns the search text is matched against. The trailing colon separates them from the text that
// HostQuery appends.
const char* const kFilterColumns =
    "uuid,computer_fqdn,description,manufacturer,computer_name,productname,main_ip,connected_ips,mac_addresses,"
    "connected_users,serialnr,platform,os_name:";

// The accepted action names. DoTriggerAction checks against this list and also prints it as help,
// so a new action needs only an entry here to pass the check.
const TStringArray& RemoteActions() {
  static const TStringArray actions = {
      "trigger_host_update", "trigger_host_upgrade", "trigger_install_packages", "trigger_remove_packages",
      "trigger_forget_packages", "trigger_cancel_all_tasks", "trigger_host_update_server_status",
      "trigger_host_register", "trigger_zarnservicerestart", "trigger_host_audit", "trigger_audit_packages",
      "trigger_cleanmgr", "start_zarnexit", "show_message", "trigger_gpupdate", "trigger_zarnwua_scan",
      "trigger_zarnwua_download", "trigger_zarnwua_install", "trigger_zarnwua_uninstall", "trigger_host_reboot",
      "trigger_host_shutdown", "trigger_session_setup"};
  return actions;
}

// The query object; raises for a bad integer before anything is sent.
Json HostQuery(const PZarnGet& app, bool forTrigger) {
  Json q = Json::object();
  for (const char* flag : {"reachable", "has_errors", "need_upgrade"})
    if (app.HasOption(flag)) q[flag] = true;
  // A leading '-' means descending and is cut from the column name: the default "-last_seen_on"
  // gives order_by "last_seen_on" with order_direction 1.
  const std::string orderBy = GetCmdParamEx("order_by", '\0', "-last_seen_on");
  const bool descending = !orderBy.empty() && orderBy[0] == '-';
  q["order_by"] = descending ? orderBy.substr(1) : orderBy;
  q["order_direction"] = descending ? 1 : 0;
  if (std::string v = GetCmdParamEx("limit", '\0'); !v.empty()) q["limit"] = StrToInt32(v);
  if (std::string v = GetCmdParamEx("query_id", '\0'); !v.empty()) q["query_id"] = StrToInt32(v);
  // A uuid takes the place of the text search; with neither, the query carries no filter.
  if (std::string uuid = GetCmdParamEx("uuid", '\0'); !uuid.empty()) {
    q["uuid"] = uuid;
  } else {
    std::string words;
    // The first non-empty argument is the default search text for list-hosts. In trigger-action
    // the arguments are the action and its parameters, so there only the search option counts.
    if (!forTrigger)
      for (const std::string& a : app.Args)
        if (words.empty()) words = a;
    const std::string search = GetCmdParamEx("search", 'q', words);
    if (!search.empty()) q["filter"] = kFilterColumns + search;
  }
  // The trigger needs just the uuid to address a host and the other two columns for its printed
  // list, so a columns option is ignored there.
  if (forTrigger) {
    q["no_default_columns"] = true;
    q["columns"] = "uuid,computer_fqdn,reachable";
  } else if (std::string columns = GetCmdParamEx("columns", '\0'); !columns.empty()) {
    q["no_default_columns"] = true;
    q["columns"] = columns;
  }
  return q;
}

// A row that is no object or lacks the key gives "", so an odd row still prints.
std::string Text(const Json& doc, const char* key) {
  if (!doc.is_object()) return "";
  auto it = doc.find(key);
  return it == doc.end() ? std::string() : JsonText(*it);
}

// The argument object: one JSON object as the only argument, else name=value pairs.
Json ActionArguments(const TStringArray& args) {
  // args[0] is the action, so a size of 2 means one argument. If it does not parse as an object,
  // as with "name=value", it falls through to the pairs.
  if (args.size() == 2) {
    std::optional<Json> one = TryParseJson(PyReprToJson(args[1]));
    if (one && one->is_object()) return *one;
  }
  Json out = Json::object();
  for (size_t i = 1; i < args.size(); ++i) {
    // Splits at the first '=', so "a=b=c" gives name "a" and value text "b=c"; a word without '='
    // is a name with empty value text. Text that parses as JSON keeps its type, so "delay=30"
    // sends a number; other text is sent as a string. A repeated name keeps its last value.
    const size_t eq = args[i].find('=');
    const std::string name = args[i].substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : PyReprToJson(args[i].substr(eq + 1));
    std::optional<Json> parsed = TryParseJson(value);
    out[name] = parsed ? std::move(*parsed) : Json(value);
  }
  return out;
}

THttpResponse PostHostQuery(PZarnGet& app, const Json& query) {
  // Logs on beforehand only when a login_method was given. Kerberos is on unless try_kerberos is
  // exactly "0".
  if (!app.GetOptionValue("login_method").empty()) app.EnsureServerAuthenticated();
  const bool tryKerberos = FirstNotEmpty({app.GetOptionValue("try_kerberos"), "1"}) != "0";
  THttpResponse r;
  app.GetZarnServer()->HttpRequest(mgmtapi::kHosts, {}, "POST", "application/json", tryKerberos, false,
                                   "application/json", DumpJson(query), HeaderLines(app.GetOptionValue("header")), r);
  return r;
}

}  // namespace

// Stores the query that was sent beside the reply, so the result shows which selection produced
// it.
void PZarnGet::DoListHosts() {
  const Json query = HostQuery(*this, false);
  THttpResponse r = PostHostQuery(*this, query);
  Result["action"] = mgmtapi::kHosts;
  Result["args"] = query;
  FillReplyFields(Result, r, mgmtapi::kHosts);
}

void PZarnGet::DoTriggerAction() {
  const TStringArray& actions = RemoteActions();
  if (Args.empty() || Args[0] == "help") {
    // "help" and a missing action print the same list, but only the missing one sets a failure
    // code.
    if (Args.empty()) {
      std::fputs("Error: Missing action argument.\n\n", stdout);
      std::fflush(stdout);
      SetExitCode(ecBadCommandLine);
    }
    Print(StrArrayJoin(actions, "\r\n"));
    Result["result"] = actions;
    return;
  }
  const std::string action = Args[0];
  // Checked before the host query, so a mistyped action causes no request at all.
  if (std::find(actions.begin(), actions.end(), action) == actions.end())
    throw Exception("Bad action argument. Must be one of " + StrArrayJoin(actions, " "));
  const Json query = HostQuery(*this, true);
  THttpResponse r = PostHostQuery(*this, query);
  // Stops here with the server's own text; otherwise a refusal would look like a selection without
  // hosts.
  if (IsRefusedStatus(r.StatusCode)) throw Exception(r.Content);
  const Json args = ActionArguments(Args);

  const std::string rule(36, '-');
  Print(rule);
  PrintFmt("Trigger action %  with args %", {action, DumpJson(args)});
  Print(rule);
  std::optional<Json> reply = TryParseJson(r.Content);
  // Collects the targets. A reply that is no JSON object, or has no result array, leaves this
  // empty.
  Json hosts = Json::array();
  if (reply && reply->is_object())
    if (auto list = reply->find("result"); list != reply->end() && list->is_array())
      for (const Json& host : *list) {
        PrintFmt(" [%] % (%)", {Text(host, "reachable"), Text(host, "computer_fqdn"), Text(host, "uuid")});
        // Only a row with a string uuid becomes a target; other rows are printed but not acted on.
        if (host.is_object() && host.contains("uuid") && host["uuid"].is_string()) hosts.push_back(host["uuid"]);
      }
  Result["hosts"] = hosts;
  Json result;
  // With no host selected nothing is signed or sent, and result stays null.
  if (!hosts.empty()) {
    std::string message;
    result = GetZarnServer()->TriggerHostAction(hosts, action, &args, "Trigger update", "Error triggering update",
                                                GetSigner().get(), message, false, false);
    Print(message);
    // Only a boolean true counts as success. A missing member, another type or false sets
    // ecServerError, and the reply is still stored below.
    const Json* success = result.is_object() && result.contains("success") ? &result["success"] : nullptr;
    if (!success || !success->is_boolean() || !success->get<bool>()) SetExitCode(ecServerError);
  }
  Result["action"] = action;
  Result["args"] = args;
  Result["result"] = result;
}

}  // namespace zarn
