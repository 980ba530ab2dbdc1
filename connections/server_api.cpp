// TZarnServer: reachability, the global configuration, ACLs and signed host actions.
#include "connections/uzarnserverconnection.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "connections/mgmt_server_api.h"
#include "core/format_str.h"
#include "core/log_family.h"
#include "core/run_parallel.h"
#include "core/zarn_settings.h"
#include "platform/clock.h"

namespace zarn {

namespace api = mgmtapi;

namespace {

// A missing flag, a flag of another type (1 or "true") and an answer that is not an object all
// count as failure.
bool IsSuccess(const Json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find(api::mSuccess);
  return it != answer.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into doc, so it holds while doc lives unchanged. A key whose value is JSON
// null gives a non-null pointer, which keeps it apart from an absent key.
const Json* Member(const Json& doc, const std::string& name) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(name);
  return it == doc.end() ? nullptr : &*it;
}

bool ArrayHolds(const Json& array, const std::string& text) {
  for (const auto& v : array)
    if (v.is_string() && v.get_ref<const std::string&>() == text) return true;
  return false;
}

// "*" any run, "?" one character; case-sensitive, nothing else special.
bool WildcardMatch(const char* pattern, const char* text) {
  // On a mismatch the run taken by the last "*" grows by one character and matching restarts
  // behind that star. With "a*bc" and "abbc", "c" fails on the second "b", the run grows to take
  // the first "b", and "bc" then matches the rest. Going back to the last star is enough, so no
  // recursion is needed.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*text) {
    // A "*" in the pattern is kept out of the literal comparison, so it stays a wildcard even
    // where the text has a "*" too.
    if (*pattern == '?' || (*pattern != '*' && *pattern == *text)) {
      ++pattern;
      ++text;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = text;
    } else if (star) {
      pattern = star + 1;
      text = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') ++pattern;
  // The text is used up, so the pattern may have nothing left but stars: "ab*" matches "ab", "ab?"
  // does not.
  return *pattern == 0;
}

std::string Utf8Prefix(const std::string& text, size_t count) {
  size_t i = 0, chars = 0;
  while (i < text.size() && chars < count) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three;
    // 0xF0 >> 3 is 30, so four. A stray continuation byte counts as one character, so the loop
    // still advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text is dropped whole, not returned in part.
    if (i + len > text.size()) break;
    i += len;
    ++chars;
  }
  return text.substr(0, i);
}

}  // namespace

// ---- Reachability

Json TZarnServer::Ping(int32_t timeoutMs, bool withVersion) {
  Json answer;
  try {
    // The time-out applies to this one request: the setting stays as it is.
    std::lock_guard<std::recursive_mutex> lock(requestLock_);
    // The earlier value is put back both after the answer and on a throw, under the same hold of
    // requestLock_. A zero or negative timeoutMs stores 0.
    int32_t saved = timeoutOverrideMs_;
    timeoutOverrideMs_ = timeoutMs > 0 ? timeoutMs : 0;
    try {
      answer = JsonGet(api::kPing, {api::qWithVersion, withVersion ? "1" : "0"});
    } catch (...) {
      timeoutOverrideMs_ = saved;
      throw;
    }
    timeoutOverrideMs_ = saved;
  } catch (const std::exception&) {
    // A request that throws becomes a null answer, and the stored UUID stays as it was.
    return Json();
  }
  if (IsSuccess(answer)) {
    std::lock_guard<std::recursive_mutex> lock(requestLock_);
    const Json* res = Member(answer, api::mResult);
    const Json* uuid = res ? Member(*res, api::mUuid) : nullptr;
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    // A successful answer without a text UUID clears the stored one, and GetServerUUID then asks
    // again.
    serverUuid_ = uuid && uuid->is_string() ? uuid->get<std::string>() : "";
  }
  return answer;
}

std::string TZarnServer::GetServerUUID() {
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    // stateLock_ is released before Ping, which takes requestLock_ first and stateLock_ second.
    // Holding stateLock_ across the call would reverse that order and could deadlock with another
    // thread.
    if (!serverUuid_.empty()) return serverUuid_;
  }
  Ping(-1, false);
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return serverUuid_;
}

bool TZarnServer::IsServerAvailable() {
  int64_t now = platform::CurrentClock().MonotonicMs();
  bool due;
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    // After a ping at 10000 ms, a call at 15000 is not yet due and one at 15001 is. The time is
    // noted before the ping is sent, so other threads calling meanwhile do not send their own.
    due = !pinged_ || now - lastPingMs_ > 5000;
    if (due) {
      pinged_ = true;
      lastPingMs_ = now;
    }
  }
  if (due) Ping(-1, true);
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return !serverUuid_.empty();
}

// ---- Global configuration

Json TZarnServer::GetGlobalConfig() {
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    // A failed load stores an empty object, which this test rejects, so the next call asks the
    // server again.
    if (globalConfig_.is_object() && !globalConfig_.empty()) return globalConfig_;
  }
  Json answer, config = Json::object();
  if (JsonGetDV(answer, api::kGlobalConfig) && IsSuccess(answer)) {
    if (const Json* res = Member(answer, api::mResult); res && res->is_object()) config = *res;
    // These switches count as on when the server does not mention them; an explicit false from the
    // server stays.
    for (const char* key : {"pelx_enable", "zarnwua_enable", "reporting_enable", "repo_rules_enable",
                            "repo_sync_enable"})
      if (!config.contains(key)) config[key] = true;
  }
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  globalConfig_ = config;
  return config;
}

TSynValidatePassWord& TZarnServer::GetPasswordValidator() {
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    if (passwordValidator_) return *passwordValidator_;
  }
  Json config = GetGlobalConfig();
  const Json* v = Member(config, "check_password_complexity");
  auto validator = std::make_unique<TSynValidatePassWord>();
  SetPasswordComplexity(*validator, v && v->is_boolean() && v->get<bool>());
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  // Two threads may both build a validator, since the configuration is fetched without the lock.
  // The first one stored wins, so references already handed out stay valid.
  if (!passwordValidator_) passwordValidator_ = std::move(validator);
  return *passwordValidator_;
}

// ---- Managed hosts and ACLs

void TZarnServer::SetAclsHostsThreshold(int threshold) {
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  summarisedAcls_.reset();
  managedHostsCount_ = 0;
  aclsHostsThreshold_ = threshold;
}

int TZarnServer::GetAclsHostsThreshold() {
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return aclsHostsThreshold_;
}

int64_t TZarnServer::GetReportedManagedHostsCount(bool force) {
  bool read;
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    read = force || managedHostsCount_ < 0;
  }
  if (read) {
    Json answer;
    // A failed request or a result that is not an integer leaves the previous count in place.
    if (JsonGetDV(answer, api::kManagedHostsCount) && IsSuccess(answer)) {
      const Json* res = Member(answer, api::mResult);
      if (res && res->is_number_integer()) {
        std::lock_guard<std::recursive_mutex> g(stateLock_);
        managedHostsCount_ = res->get<int64_t>();
      }
    }
  }
  std::lock_guard<std::recursive_mutex> g(stateLock_);
  return managedHostsCount_;
}

// Asks the server on each call and neither reads nor fills acls_; a failure gives an empty object.
Json TZarnServer::GetCurrentUserAclsDV() {
  SynLog(sllTrace, "TZarnServer.GetUserAclsDV");
  Json answer;
  if (JsonGetDV(answer, api::kCurrentUserAcls) && IsSuccess(answer))
    if (const Json* res = Member(answer, api::mResult)) return *res;
  return Json::object();
}

Json TZarnServer::GetUserAclsDV(const std::string& user) {
  SynLog(sllTrace, "TZarnServer.GetUserAclsDV");
  Json answer;
  if (JsonGetDV(answer, api::kUserAcls, {api::qUsername, user}) && IsSuccess(answer))
    if (const Json* res = Member(answer, api::mResult)) return *res;
  return Json::object();
}

bool TZarnServer::ReloadUserAcls() {
  SynLog(sllTrace, "ReloadUserAcls");
  Json answer;
  try {
    std::lock_guard<std::recursive_mutex> lock(requestLock_);
    answer = JsonGet(api::kCurrentUserAcls);
  } catch (const std::exception&) {
    // On failure the ACLs loaded earlier stay in force.
    return false;
  }
  if (!IsSuccess(answer)) return false;
  const Json* res = Member(answer, api::mResult);
  // The snapshot is immutable and shared: a reader that copied the old pointer can go on using it
  // after acls_ is replaced.
  auto fresh = std::make_shared<const Json>(res ? *res : Json());
  std::shared_ptr<const Json> old;
  TUserAclsLoadedCallback cb;
  {
    std::lock_guard<std::recursive_mutex> g(settingsLock_);
    cb = onUserAclsLoaded_;
  }
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    old = acls_;
  }
  // The callback runs with none of the three locks held by this method, and before acls_ is
  // replaced, so GetUserAcls(false) called from it still gives the old rights. A first load has
  // nothing to compare and stays silent.
  if (old && old->dump() != fresh->dump() && cb) cb(*this, *old, *fresh);
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    acls_ = fresh;
    managedHostsCount_ = 0;
    // The summary is derived from acls_, so it must be dropped in the same locked step that
    // replaces them.
    summarisedAcls_.reset();
  }
  GetReportedManagedHostsCount(true);
  return true;
}

Json TZarnServer::GetUserAcls(bool summarised) {
  std::shared_ptr<const Json> full;
  {
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    full = acls_;
  }
  if (!full) {
    if (!ReloadUserAcls()) {
      std::lock_guard<std::recursive_mutex> g(stateLock_);
      // A failed first load is remembered as "no rights", so later calls do not repeat the
      // request; ReloadUserAcls replaces it once the server answers.
      acls_ = std::make_shared<const Json>(Json::object());
      return *acls_;
    }
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    full = acls_;
  }
  // The summary needs more hosts than the threshold: with a threshold of 50, 50 hosts give the
  // full ACLs and 51 the summary.
  if (summarised && GetAclsHostsThreshold() < GetReportedManagedHostsCount(false)) {
    std::lock_guard<std::recursive_mutex> lock(requestLock_);
    {
      std::lock_guard<std::recursive_mutex> g(stateLock_);
      // Checked under requestLock_, so a thread that waited while another built the summary finds
      // it here.
      if (summarisedAcls_) return *summarisedAcls_;
    }
    std::string server = GetServerUUID();
    Json s = Json::object();
    auto copyOf = [&](const char* name) { return full->contains(name) ? (*full)[name] : Json(); };
    // The false is essential: HasAcl with true would call GetUserAcls(true) and come back here
    // without end.
    if (HasAcl(server, "admin", false)) {
      s["view"] = copyOf("admin");
      s["unregister_host"] = copyOf("admin");
    } else {
      if (HasAcl(server, "unregister_host", false)) s["unregister_host"] = copyOf("view");
      if (HasAcl(server, "view", false)) s["view"] = copyOf("view");
    }
    std::lock_guard<std::recursive_mutex> g(stateLock_);
    summarisedAcls_ = std::make_shared<const Json>(std::move(s));
    return *summarisedAcls_;
  }
  return *full;
}

bool TZarnServer::HasAcl(const std::string& objectUuid, const std::string& aclName, bool summarised) {
  if (GetSessionUser().empty()) return false;
  // "admin" grants every other right. The inner call asks for "admin" itself, so the recursion is
  // one level deep.
  if (aclName != "admin" && HasAcl(objectUuid, "admin", summarised)) return true;
  Json acls = GetUserAcls(summarised);
  const Json* v = Member(acls, aclName);
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (objectUuid.empty()) return true;
  if (!v->is_array()) return false;
  // "*" is compared as a plain string meaning every object; it is no pattern here, unlike in
  // CanEditPackageSection.
  return ArrayHolds(*v, objectUuid) || ArrayHolds(*v, "*");
}

bool TZarnServer::HasAnyAcl(const TStringArray& objectUuids, const TStringArray& aclNames, bool summarised) {
  if (objectUuids.empty()) {
    if (HasAcl("", "admin", summarised)) return true;
  } else {
    for (const auto& u : objectUuids)
      if (HasAcl(u, "admin", summarised)) return true;
  }
  // Fetched once for all names, after the admin test has failed for each object. A right set to
  // false does not end the search, as another name may still grant access.
  Json acls = GetUserAcls(summarised);
  for (const auto& name : aclNames) {
    const Json* v = Member(acls, name);
    if (!v) continue;
    if (v->is_boolean()) {
      if (v->get<bool>()) return true;
      continue;
    }
    if (objectUuids.empty()) return true;
    if (!v->is_array()) continue;
    if (ArrayHolds(*v, "*")) return true;
    for (const auto& u : objectUuids)
      if (ArrayHolds(*v, u)) return true;
  }
  return false;
}

bool TZarnServer::CanEditPackageSection(const std::string& section, const std::string& packageName) {
  if (HasAcl("", "admin", true)) return true;
  Json acls = GetUserAcls(true);
  // The section is part of the right's name: "base" looks up "edit_base_package".
  const Json* v = Member(acls, "edit_" + section + "_package");
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (packageName.empty()) return true;
  if (!v->is_array()) return false;
  // The entries are patterns: "soft-*" covers "soft-editor" but not "mysoft-editor".
  for (const auto& p : *v)
    if (p.is_string() && WildcardMatch(p.get_ref<const std::string&>().c_str(), packageName.c_str())) return true;
  return false;
}

// ---- Edited rows

bool TZarnServer::SOHasEdits(const std::vector<Json>& rows) {
  for (const auto& container : rows) {
    if (!container.is_array() && !container.is_object()) continue;
    // Iterating over an object visits its values, so rows keyed by name and rows in an array are
    // handled alike.
    for (const auto& e : container) {
      if (!e.is_object()) continue;
      auto it = e.find("_edited");
      if (it != e.end() && it->is_boolean() && it->get<bool>()) return true;
    }
  }
  return false;
}

bool TZarnServer::SOApplyUpdates(const std::vector<Json>& rows) {
  for (const auto& container : rows)
    if (SOHasEdits({container})) throw ENotImplemented("SOApplyUpdates");
  return true;
}

// ---- Host actions

namespace {

// One RSA signature per host is the whole cost of a large trigger: the first is
// made here (it loads the key, and may ask its password), the others on up to 8
// threads, each action keeping its place.
void SignActions(IZarnSigner& signer, Json& actions) {
  auto& list = actions.get_ref<Json::array_t&>();
  const size_t n = list.size();
  if (n == 0) return;
  signer.SignJson(list[0], nullptr, false, 0, true);
  constexpr size_t kPerThread = 32;
  // 10 actions give 9 / 32 = 0, raised to 1 thread; 100 give 99 / 32 = 3. The cap is 8 or the core
  // count, whichever is less, and an unknown core count (0) is taken as 1.
  const unsigned threads = static_cast<unsigned>(
      std::clamp<size_t>((n - 1) / kPerThread, 1, std::min(8u, std::max(1u, std::thread::hardware_concurrency()))));
  std::atomic<size_t> next{1};
  std::atomic<bool> failed{false};
  RunParallel(threads, [&](unsigned) {
    // Each increment hands out a different index, so no two threads touch the same element, and
    // the list is not resized meanwhile. Index 0 is already signed, hence the start at 1.
    for (size_t i; !failed && (i = next++) < n;) {
      try {
        signer.SignJson(list[i], nullptr, false, 0, true);
      } catch (...) {
        // Stops the other threads before they take another action; a signature under way still
        // finishes.
        failed = true;
        throw;
      }
    }
  });
}

}  // namespace

Json TZarnServer::TriggerHostAction(const Json& hostUuids, const std::string& action, const Json* extraArgs,
                                    const std::string& successText, const std::string& errorFormat,
                                    IZarnSigner* signer, std::string& message, bool force, bool notifyServer) {
  message.clear();
  if (!signer) {
    message = "Error: Unable to get private key to sign the actions";
    return Json();
  }
  Json result;
  try {
    Json actions = Json::array();
    if (hostUuids.is_array()) {
      for (const auto& h : hostUuids) {
        if (h.is_null()) continue;
        Json a = Json::object();
        a[api::mAction] = action;
        a[api::mUuid] = h.is_string() ? h.get<std::string>() : h.dump();
        a[api::mNotifyServer] = notifyServer;
        a[api::mForce] = force;
        // Written last, so an extra argument with the same key as a field above replaces it.
        if (extraArgs && extraArgs->is_object())
          for (auto it = extraArgs->begin(); it != extraArgs->end(); ++it) a[it.key()] = it.value();
        actions.push_back(std::move(a));
      }
    }
    // Signing waits until each action has all its fields, since a later change would not be
    // covered by the signature.
    SignActions(*signer, actions);
    if (actions.empty()) {
      message.clear();
      return Json();
    }
    result = JsonPost(api::kTriggerHostAction, {api::qTimeout, static_cast<int64_t>(ZarnSettings().ZarnserviceTimeout)},
                      actions);
    if (result.is_null()) {
      message = "Unknown error. Trigger action returned no result.";
    } else if (result.is_object() && result.contains(api::mSuccess)) {
      const Json* msg = Member(result, api::mMsg);
      message = msg ? Utf8Prefix(msg->is_string() ? msg->get<std::string>() : msg->dump(), 250) : successText;
    } else {
      const Json* msg = Member(result, api::mMsg);
      // Thrown to reach the handler below, so a server's error text and a failed request both go
      // through errorFormat. The answer already in result is still returned.
      throw EZarnException(msg && msg->is_string() ? msg->get<std::string>() : "");
    }
  } catch (const std::exception& e) {
    message = FormatStr(errorFormat, e.what());
  }
  return result;
}

}  // namespace zarn
