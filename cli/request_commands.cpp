// Raw request words: one request to the server or to the local agent service with
// the reply in the result document, downloads from the server or any URL, one
// request to any URL, and the timing rounds of server calls.
#include "cli/request_helpers.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "cli/command_line.h"
#include "connections/http_url.h"
#include "connections/local_service.h"
#include "connections/server_session.h"
#include "connections/uZarnHttpUtils.h"
#include "connections/uzarnserverconnection.h"
#include "connections/zarn_cookies.h"
#include "core/json_utils.h"
#include "core/jynstrings.h"
#include "core/log_family.h"
#include "core/names_dates.h"
#include "core/temp_files.h"
#include "core/url.h"
#include "core/utf8.h"
#include "core/zarnutils.h"
#include "platform/clock.h"
#include "platform/file_access.h"

namespace zarn {

namespace fs = std::filesystem;

// ---- Shared pieces ---------------------------------------------------------------------

std::string FirstNotEmpty(std::initializer_list<std::string> texts) {
  for (const std::string& t : texts)
    if (!t.empty()) return t;
  return "";
}

// Scans line by line and puts the separator before a kept line unless it is the first, so the text
// never ends in CR LF and a caller that appends a header must add one. "A: 1\n\r\nB: 2\r\n" gives
// "A: 1\r\nB: 2": the middle line is empty once its CR is gone.
std::string HeaderLines(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out += (out.empty() ? "" : "\r\n") + line;
    at = end + 1;
  }
  return out;
}

bool IsRefusedStatus(int status) { return (status >= 400 && status <= 499) || status == 666; }

// Turns any HTTP reply, refused ones included, into the same set of fields, so a reader of the
// document checks http_status instead of handling an error. content_length counts the bytes
// received, not what a header announced.
void FillReplyFields(Json& doc, const THttpResponse& response, const std::string& action) {
  doc["http_status"] = response.StatusCode;
  doc["content_length"] = static_cast<int64_t>(response.Content.size());
  doc["headers"] = RepairUtf8(response.Headers);
  std::string modified;
  const int64_t unix = ParseHttpDate(HttpResponseHeader(response, "Last-Modified"));
  if (unix >= 0) modified = DateTimeToIsoStr(UnixToDateTime(static_cast<double>(unix)));
  doc["last_modified"] = modified;
  doc["action"] = action;
  // The body becomes a JSON value if HttpResponseIsJson accepts the reply and the text parses; a
  // malformed one falls back to text rather than failing the command.
  std::optional<Json> parsed;
  if (HttpResponseIsJson(response)) parsed = TryParseJson(response.Content);
  doc["result"] = parsed ? std::move(*parsed) : Json(RepairUtf8(response.Content));
}

// An address that does not parse as a URL with a host is taken as relative already and returned
// unchanged. With a server path "/zarn/" and a given path "/zarn/api/v3/hosts" with query "x=1",
// root is "/zarn" and the result is "api/v3/hosts?x=1".
std::string ServerRelativeAction(IZarnServer& server, const std::string& address) {
  THttpUrl given;
  if (!ParseHttpUrl(address, given) || given.host.empty()) return address;
  THttpUrl own;
  if (!ParseHttpUrl(server.GetZarnServerURL(), own) || own.host.empty() || own.Origin() != given.Origin())
    throw EZarnException(FormatStr("Bad URL: %", address));
  std::string root = own.path;
  while (!root.empty() && root.back() == '/') root.pop_back();
  std::string path = given.path;
  if (!root.empty()) {
    // The slash after root matters: with root "/zarn", the path "/zarnx/a" would match a bare
    // prefix test but raises here.
    if (path != root && path.rfind(root + "/", 0) != 0) throw EZarnException(FormatStr("Bad URL: %", address));
    // The min covers a path equal to root: "/zarn" has 5 characters and root.size() + 1 is 6, for
    // which substr would throw; capped at 5 it gives "".
    path = path.substr(std::min(path.size(), root.size() + 1));
  }
  return given.query.empty() ? path : path + "?" + given.query;
}

namespace {

// The request body of the data options, the first one present; false for none.
bool RequestBody(const PZarnGet& app, std::string& body) {
  if (app.HasOption("data")) {
    body = PyReprToJson(app.GetOptionValue("data"));
    return true;
  }
  if (app.HasOption("b64data")) {
    body = DecodeBase64Option(app.GetOptionValue("b64data"));
    return true;
  }
  if (app.HasOption("data_path")) {
    body = FileToString(app.GetOptionValue("data_path"));
    return true;
  }
  return false;
}

// Just the exact text "0" turns it off; an empty value counts as "1", and words such as "no" leave
// it on.
bool TryKerberos(const PZarnGet& app) { return FirstNotEmpty({app.GetOptionValue("try_kerberos"), "1"}) != "0"; }

// The URL path's last segment, decoded: the default name of a downloaded file;
// "" when the path ends without one. Raises "Bad URL" for anything but one plain name.
std::string DownloadName(const std::string& url, const THttpUrl& parsed) {
  // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole path is the
  // segment.
  std::string segment = parsed.path.substr(parsed.path.find_last_of('/') + 1);
  // Decoding comes before the check, so "a%2Fb" is seen as "a/b" and raises; tested undecoded it
  // would pass as one plain name.
  std::string name = PercentDecode(segment);
  if (name.empty()) return name;
  bool safe = name != "." && name != "..";
  for (unsigned char c : name)
    if (c < 32 || c == 127 || c == '/' || c == '\\') safe = false;
  if (!safe) throw EZarnException(FormatStr("Bad URL: %", url));
  return name;
}

// The hash a file name carries, used only when it really is hexadecimal.
std::string HexHashOfName(const std::string& name) {
  // One character outside 0-9, a-f and A-F drops the whole hash, and the name then supplies no
  // expected hash for the download. The loop reads unsigned char because isxdigit is undefined for
  // negative values.
  std::string hash = HashFromFileName(name);
  for (unsigned char c : hash)
    if (!std::isxdigit(c)) return "";
  return hash;
}

// The current folder, or the private temporary folder when this user cannot write there.
std::string DownloadFolder() {
  // The error_code form does not throw when the current folder cannot be determined, for example
  // after it was deleted; ec then leads to the temporary folder.
  std::error_code ec;
  std::string current = fs::current_path(ec).string();
  if (!ec && platform::IsFolderWritable(current)) return current;
  return ZarnTempDir();
}

}  // namespace

// ---- The server --------------------------------------------------------------------------

void PZarnGet::DoServerRequest() {
  if (Args.empty()) throw EZarnException("Missing relative server URL");
  if (!GetOptionValue("login_method").empty()) EnsureServerAuthenticated();
  std::string body;
  // hasBody, not the body's length, picks the default method: a data option that gives an empty
  // body still means POST, and --method overrides both.
  const bool hasBody = RequestBody(*this, body);
  const std::string method = FirstNotEmpty({GetOptionValue("method"), hasBody ? "POST" : "GET"});
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  const std::string action = ServerRelativeAction(*server, Args[0]);
  THttpResponse r;
  server->HttpRequest(action, {}, method, "application/json", TryKerberos(*this), false, "application/json", body,
                      HeaderLines(GetOptionValue("header")), r);
  // The action field reports the address as typed, not the relative form that was sent.
  FillReplyFields(Result, r, Args[0]);
}

void PZarnGet::DoServerWget() {
  if (Args.empty()) throw EZarnException("Missing URL");
  if (!GetOptionValue("login_method").empty()) EnsureServerAuthenticated();
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  const std::string action = ServerRelativeAction(*server, Args[0]);
  // The full URL is rebuilt from the checked relative part to derive the file name and to fill the
  // url field; Wget itself gets the relative action.
  const std::string url = JoinUrl({server->GetZarnServerURL(), action});
  THttpUrl parsed;
  if (!ParseHttpUrl(url, parsed) || parsed.host.empty()) throw EZarnException(FormatStr("Bad URL: %", url));
  const std::string name = DownloadName(url, parsed);
  const std::string hash = GetCmdParamEx("hash", '\0', HexHashOfName(name));
  const std::string target = GetCmdParamEx("filename", 'O', name);
  // A folder in the target is used as given: "out/a.bin" splits into "out" and "a.bin", while a
  // bare "a.bin" goes to DownloadFolder().
  std::string folder = fs::path(target).parent_path().string();
  if (folder.empty()) folder = DownloadFolder();
  std::string local;
  // A failed download is logged and leaves local empty, so the result document is still filled and
  // the exit code below tells of the failure.
  try {
    local = server->Wget(action, {}, folder, hash, fs::path(target).filename().string());
  } catch (const std::exception& e) {
    SynLog(sllError, e.what());
  }
  Result["url"] = url;
  Result["result"] = local;
  std::error_code ec;
  if (local.empty() || !fs::is_regular_file(local, ec)) SetExitCode(ecErrorDownloadingFile);
  Print("");
  PrintFmt("File local path: %", {local});
}

void PZarnGet::DoTestPerf() {
  EnsureServerAuthenticated();
  static const char* const kUrls[] = {
      "api/v3/get_ad_ou_split",
      "api/v3/hosts?reachable=1&columns=computer_fqdn",
      "api/v3/hosts?reachable=1&columns=uuid,host_status,computer_name,computer_fqdn,description,last_seen_on,"
      "os_name,os_version,connected_users,last_logged_on_user,connected_ips,manufacturer,model,server_uuid",
      "api/v3/hosts",
      "api/v3/reported_managed_hosts_count",
      "api/v3/get_ad_groups",
      "zarn/Packages",
  };
  platform::Clock& clock = platform::CurrentClock();
  // Taken before GetZarnServer, so total_time also covers obtaining the server, while time sums
  // the single actions.
  const int64_t start = clock.MonotonicMs();
  const int32_t rounds = StrToInt32(GetCmdParam("loop_count", "1"));
  std::shared_ptr<IZarnServer> server = GetZarnServer();
  // The loop adds to this field, so it must be a number from the start; it stays 0 when loop_count
  // is 0 or negative.
  Result["time"] = 0;
  for (int32_t round = 0; round < rounds; ++round) {
    for (const char* url : kUrls) {
      const int64_t begin = clock.MonotonicMs();
      THttpResponse r;
      server->HttpRequest(url, {}, "GET", "application/json", false, false, "application/json", "", "", r);
      PrintFmt("%: Response len:%", {url, static_cast<int64_t>(r.Content.size())});
      std::optional<Json> doc;
      if (HttpResponseIsJson(r)) doc = TryParseJson(r.Content);
      if (doc && doc->is_object()) {
        TStringArray names;
        for (const auto& [key, value] : doc->items()) names.push_back(key);
        Print(StrArrayJoin(names, ","));
        // An array or object reports its number of entries, any other value 0.
        if (auto it = doc->find("result"); it != doc->end())
          PrintFmt("Result len: %", {static_cast<int64_t>(it->is_structured() ? it->size() : 0)});
        if (auto it = doc->find("request_time"); it != doc->end()) PrintFmt("Request time: % s", {JsonText(*it)});
      }
      // Read after the reply is parsed and its lines are printed, so ms covers that work too, not
      // the network time alone.
      const int64_t ms = clock.MonotonicMs() - begin;
      PrintFmt("Action time: % ms", {ms});
      Result["time"] = Result["time"].get<int64_t>() + ms;
      Print("-------");
    }
  }
  const int64_t total = clock.MonotonicMs() - start;
  PrintFmt("Time: %", {total});
  Result["total_time"] = total;
}

// ---- Any URL -------------------------------------------------------------------------------

void PZarnGet::DoWget() {
  if (Args.empty()) throw EZarnException("Missing URL");
  const std::string url = Args[0];
  THttpUrl parsed;
  if (!ParseHttpUrl(url, parsed) || parsed.host.empty()) throw EZarnException(FormatStr("Bad URL: %", url));
  const std::string name = DownloadName(url, parsed);
  const std::string hash = GetCmdParamEx("hash", '\0', HexHashOfName(name));
  std::string target = GetCmdParamEx("filename", 'O', name);
  if (target.empty()) throw EZarnException(FormatStr("Bad URL: %", url));
  if (fs::path(target).parent_path().empty()) target = JoinPath({DownloadFolder(), target});

  TZarnWgetOptions o;
  o.ExpectedHash = hash;
  o.VerifyCert = GetCmdParamEx("verify_cert", '\0', "1");
  o.BearerToken = GetCmdParamEx("bearer_token", '\0', "");
  // getenv gives null for an unset variable, which must not reach a std::string; --http_proxy
  // takes precedence over the environment.
  const char* envProxy = std::getenv("HTTP_PROXY");
  o.Proxy = GetCmdParamEx("http_proxy", '\0', envProxy ? envProxy : "");
  o.ClientCertificatePath = GetCmdParamEx("cert", '\0', "");
  o.ClientPrivateKeyPath = GetCmdParamEx("key", '\0', "");
  o.ExtraHeaders = HeaderLines(GetOptionValue("header"));
  o.TimeoutMs = 4000;
  o.OnGetPrivateKeyPassword = [this](const std::string& file, std::string& password) {
    return OnPrivateKeyPassword(file, password);
  };
  // Stays false when ZarnWget throws as well as when it returns false, so both end in the same
  // message and exit code.
  bool ok = false;
  try {
    ok = ZarnWget(url, target, o);
  } catch (const std::exception& e) {
    SynLog(sllError, e.what());
  }
  WipeString(o.BearerToken);
  Result["url"] = url;
  Result["result"] = target;
  if (ok) {
    Print("");
    PrintFmt("File local path: %", {target});
  } else {
    Print("Error getting file");
    SetExitCode(ecErrorDownloadingFile);
  }
}

void PZarnGet::DoWgets() {
  if (Args.empty()) throw EZarnException("Missing URL");
  const std::string url = Args[0];
  THttpUrl parsed;
  if (!ParseHttpUrl(url, parsed) || parsed.host.empty()) throw EZarnException(FormatStr("Bad URL: %", url));
  std::string header = HeaderLines(GetOptionValue("header"));
  std::string token = GetCmdParamEx("bearer_token", '\0', "");
  // A separator is added just when something precedes: "X: 1" with a token T becomes "X: 1",
  // "Authorization: Bearer T" and the Accept line, joined with CR LF.
  if (!token.empty()) header += (header.empty() ? "" : "\r\n") + ("Authorization: Bearer " + token);
  WipeString(token);
  header += (header.empty() ? "" : "\r\n") + std::string("Accept: application/json;text/plain");
  const char* envProxy = std::getenv("HTTP_PROXY");
  THttpResponse r;
  try {
    r = HttpGetRequest(url, GetCmdParamEx("http_proxy", '\0', envProxy ? envProxy : ""),
                       FirstNotEmpty({GetOptionValue("method"), "GET"}), "", GetCmdParamEx("verify_cert", '\0', "1"),
                       nullptr, GetCmdParamEx("cert", '\0', ""), GetCmdParamEx("key", '\0', ""), 4000,
                       [this](const std::string& file, std::string& password) {
                         return OnPrivateKeyPassword(file, password);
                       },
                       {}, "", header);
  } catch (...) {
    // The header text may hold the bearer token, so it is wiped before the error goes on to the
    // caller; unlike DoWget, this word does not swallow the error.
    WipeString(header);
    throw;
  }
  WipeString(header);
  const std::string content = RepairUtf8(r.Content);
  Result["url"] = url;
  Result["headers"] = RepairUtf8(r.Headers);
  Result["result"] = {{"http_status", r.StatusCode},
                      {"size", static_cast<int64_t>(r.Content.size())},
                      {"is_json", HttpResponseIsJson(r)},
                      {"content", content}};
  if (IsRefusedStatus(r.StatusCode))
    PrintColorFmt("Error: %", {content}, ccLightRed);
  else
    Print(content);
}

// ---- The local agent service --------------------------------------------------------------

void PZarnGet::DoLocalRequest() {
  // The token comes from an option or the environment through GetServiceTokenFromEnv, and from a
  // login when it is still empty after that.
  if (ServiceUser.empty()) ServiceUser = GetServiceUser();
  GetServiceTokenFromEnv();
  if (ServiceToken.empty()) {
    std::string error;
    if (!LocalServiceLogin(ServiceUser, error)) Print("Unable to authenticate on local service: " + error);
  }
  if (Args.empty()) throw EZarnException("Missing relative local URL");
  std::string body;
  RequestBody(*this, body);
  THttpResponse r;
  try {
    r = ZARNLocalGet(Args[0], ServiceToken, ServiceUser, "", 0, {}, nullptr, body);
  } catch (const EHTTPException& e) {
    // Error statuses are the reply the caller asked for.
    r = e.Response;
  }
  FillReplyFields(Result, r, Args[0]);
}

}  // namespace zarn
