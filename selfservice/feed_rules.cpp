/*
 * Reads the task and event objects of a feed into typed records, finds which packages a task
 * concerns, and builds the rows shown for tasks and events. ReadFeedEvent and ReadFeedTask collect
 * member pointers in one pass and fill TFeedTaskInfo, whose requests TPackageKeyIndex::Matching
 * later tests against the package keys. The records point into the JSON they were read from, so
 * that JSON must stay alive and unchanged while they are used. TakeTaskRow ends that period,
 * because it empties the element to build the row.
 */
#include "selfservice/feed_rules.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/json_utils.h"
#include "platform/ascii_text.h"

namespace zarn {

namespace {

// The pointer leads into object itself. An absent key and a value that is no object both give
// null, so lookups can be chained with one test.
const Json* Member(const Json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string TextOf(const Json& object, const char* key) {
  const Json* v = Member(object, key);
  return v ? JsonText(*v) : "";
}

bool IntegerOf(const Json* v, int64_t& out) {
  if (!v) return false;
  // Tested first because the JSON library also counts an unsigned number as an integer. Values
  // above INT64_MAX are refused rather than wrapped to negative ones, and out keeps its old value
  // on failure.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    return true;
  }
  return false;
}

int ProgressOf(const Json* v) {
  if (!v || !v->is_number()) return 0;
  double d = v->get<double>();
  // NaN and out-of-range values must be sorted out before the cast, which is undefined for them.
  // So 99.9 gives 99, -3 gives 0 and 150 gives 100.
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  return d < 0 ? 0 : d > 100 ? 100 : static_cast<int>(d);
}

// A task's members by their place: the row's 15 fields in its order, then the others read.
enum TTaskMember : uint8_t {
  // The values index kTaskMemberNames and TMembers, and those below kTaskRowFieldCount are the
  // row's columns. A new column has to go before mOrder's successors end at mStartNotAfter, with
  // its name at the same place in the table.
  mId, mClassname, mPackagenames, mDescription, mStartDate, mFinishDate, mInstallStatus, mProgress, mResult,
  mSummary, mOrder, mForce, mPriority, mStartNotBefore, mStartNotAfter, mRunstatus, mLogs
};
constexpr const char* kTaskMemberNames[kTaskMemberCount] = {
    "id",       "classname", "packagenames",     "description",     "start_date", "finish_date",
    "install_status", "progress", "result",      "summary",         "order",      "force",
    "priority", "start_not_before", "start_not_after", "runstatus", "logs"};
constexpr size_t kTaskRowFieldCount = 15;
constexpr size_t kInstallStatusField = mInstallStatus;

// Checks the count alone; the order of names against the enum has to be kept by hand.
static_assert(mLogs + 1 == kTaskMemberCount);

using TMembers = std::array<const Json*, kTaskMemberCount>;

// The member a key names, or -1: the length nearly tells the names apart.
int TaskMemberOf(const std::string& k) {
  // Each comparison's length is known here, so it needs no call.
  auto is = [&](auto& name, int m) { return std::memcmp(k.data(), name, sizeof name - 1) == 0 ? m : -1; };
  // The case label must equal the length of the name compared, since memcmp reads that many bytes
  // of k. Where two names share a length, one differing character picks the candidate: index 2 is
  // 'o' in "progress" and 'i' in "priority".
  switch (k.size()) {
    case 2: return is("id", mId);
    case 4: return is("logs", mLogs);
    case 5: return k[0] == 'o' ? is("order", mOrder) : is("force", mForce);
    case 6: return is("result", mResult);
    case 7: return is("summary", mSummary);
    case 8: return k[2] == 'o' ? is("progress", mProgress) : is("priority", mPriority);
    case 9: return k[0] == 'c' ? is("classname", mClassname) : is("runstatus", mRunstatus);
    case 10: return is("start_date", mStartDate);
    case 11: return k[0] == 'd' ? is("description", mDescription) : is("finish_date", mFinishDate);
    case 12: return is("packagenames", mPackagenames);
    case 14: return is("install_status", mInstallStatus);
    case 15: return is("start_not_after", mStartNotAfter);
    case 16: return is("start_not_before", mStartNotBefore);
    default: return -1;
  }
}

// One pass over the object instead of a search per key; the first of a
// repeated key counts, as find gives it.
void ReadMembers(const Json& object, TMembers& out) {
  out.fill(nullptr);
  if (!object.is_object()) return;
  for (const auto& member : object.get_ref<const Json::object_t&>()) {
    int m = TaskMemberOf(member.first);
    if (m >= 0 && !out[static_cast<size_t>(m)]) out[static_cast<size_t>(m)] = &member.second;
  }
}

std::string TextOf(const Json* v) { return v ? JsonText(*v) : ""; }

void ReadTaskInfo(const TMembers& m, TFeedTaskInfo& info) {
  // Without a readable id the flag is false and taskId keeps its default; the other fields are
  // still read.
  info.hasTaskId = IntegerOf(m[mId], info.taskId);
  info.classname = TextOf(m[mClassname]);
  info.description = TextOf(m[mDescription]);
  info.runstatus = TextOf(m[mRunstatus]);
  info.progress = ProgressOf(m[mProgress]);
  if (const Json* names = m[mPackagenames]; names && names->is_array()) {
    // Room for all the names at once keeps the large records from being moved as the list grows.
    info.requests.reserve(names->size());
    for (const Json& name : *names) {
      if (!name.is_string()) continue;
      // Read in place: a request is a large record to build and move.
      TPackageRequest& r = info.requests.emplace_back();
      try {
        r.Parse(name.get_ref<const std::string&>());
      } catch (const std::exception&) {
        info.requests.pop_back();  // a request that does not read matches nothing
      }
    }
  }
}

// Missing, null and the empty string count as absent; 0 and false count as present.
bool Present(const Json* v) { return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()); }

bool IsCanceledWord(std::string_view s) {
  return platform::SameAsciiNoCase(s, "canceled") || platform::SameAsciiNoCase(s, "cancelled");
}

// Some line of the logs, or the whole, says the task was cancelled; the two
// characters backslash and n count as a line break, as some services write them.
bool LogsSayCanceled(const Json* logs) {
  if (!logs || logs->is_null()) return false;
  // Declared outside the branch because text may point into it until the loop ends.
  std::string dumped;
  std::string_view text;
  if (logs->is_string()) {
    text = logs->get_ref<const std::string&>();
  } else {
    dumped = JsonText(*logs);
    text = dumped;
  }
  for (size_t from = 0;;) {
    // Looks for the two characters, not a line feed. "step 1\\nCANCELED" in C++ spelling gives the
    // pieces "step 1" and "CANCELED", and the second matches. A piece must be the whole word, so
    // "was canceled" does not.
    size_t cut = text.find("\\n", from);
    if (IsCanceledWord(text.substr(from, cut == std::string_view::npos ? std::string_view::npos : cut - from)))
      return true;
    if (cut == std::string_view::npos) return false;
    from = cut + 2;
  }
}

const char* InstallStatusOf(const TMembers& m) {
  // The dates decide before the result does. Logs are consulted only for a task that has not
  // started, and errors only for one that has finished.
  if (!Present(m[mStartDate])) return LogsSayCanceled(m[mLogs]) ? "CANCELED" : "PENDING";
  if (!Present(m[mFinishDate])) return "RUNNING";
  const Json* result = m[mResult];
  const Json* errors = result ? Member(*result, "errors") : nullptr;
  return errors && errors->is_array() && !errors->empty() ? "ERROR" : "DONE";
}

}  // namespace

bool TFeedTaskInfo::Matches(const Json& entry) const {
  for (const TPackageRequest& r : requests) {
    try {
      if (r.IsMatchingPackage(entry)) return true;
    } catch (const std::exception&) {
      // A match that fails is no match.
    }
  }
  return false;
}

bool TFeedTaskInfo::Matches(const TPackageKey& key) const {
  if (!key.entry) return false;
  for (const TPackageRequest& r : requests) {
    // A request's first test: the uuid, when it names one.
    if (key.uuidKnown && !r.PackageUUID.empty() && key.uuid != r.PackageUUID) continue;
    try {
      if (r.IsMatchingPackage(*key.entry)) return true;
    } catch (const std::exception&) {
      // A match that fails is no match.
    }
  }
  return false;
}

TPackageKey PackageKeyOf(std::shared_ptr<Json> entry) {
  TPackageKey key;
  if (!entry) return key;
  // What the request's uuid test reads: the text, "" when absent or null.
  const Json* v = Member(*entry, "package_uuid");
  if (!v || v->is_null()) {
    key.uuidKnown = true;
  } else if (v->is_string()) {
    // A uuid of another type leaves uuidKnown false, which sends the key to the full match instead
    // of ruling it out.
    key.uuid = v->get_ref<const std::string&>();
    key.uuidKnown = true;
  }
  key.entry = std::move(entry);
  return key;
}

// Positions are added in ascending order, so each uuid's list is sorted and without repeats.
// Matching relies on that.
TPackageKeyIndex::TPackageKeyIndex(std::vector<const TPackageKey*> keys) : keys_(std::move(keys)) {
  for (uint32_t i = 0; i < keys_.size(); ++i) {
    const TPackageKey* k = keys_[i];
    if (!k || !k->entry) continue;  // matches nothing
    if (k->uuidKnown) byUuid_[k->uuid].push_back(i);
    else others_.push_back(i);
  }
}

void TPackageKeyIndex::Matching(const TFeedTaskInfo& info, std::vector<uint32_t>& out) const {
  out.clear();
  if (info.requests.empty()) return;
  auto byName = [](const TPackageRequest& r) { return r.PackageUUID.empty(); };
  // One request without a uuid can match a package of any uuid, so the index cannot narrow the
  // search and all keys are tried.
  if (std::any_of(info.requests.begin(), info.requests.end(), byName)) {
    for (uint32_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] && info.Matches(*keys_[i])) out.push_back(i);
    return;
  }
  // Every request names a uuid: only keys of those uuids, or of no readable one, may match.
  for (const TPackageRequest& r : info.requests)
    if (auto it = byUuid_.find(r.PackageUUID); it != byUuid_.end())
      out.insert(out.end(), it->second.begin(), it->second.end());
  out.insert(out.end(), others_.begin(), others_.end());
  // A single list is already in order. Several lists may overlap, for example when two requests
  // name the same uuid, and need sorting before repeats can be dropped.
  if (info.requests.size() > 1 || !others_.empty()) {
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  // The uuid gives candidates only, so each still has to pass the full match. Matches are moved to
  // the front in place: {2, 5, 9} with 5 failing becomes {2, 9}. The keys need no null test, as
  // the constructor indexed none that are null.
  size_t n = 0;
  for (uint32_t i : out)
    if (info.Matches(*keys_[i])) out[n++] = i;
  out.resize(n);
}

bool TFeedEvent::IsTaskEvent() const {
  return type == "TASK_START" || type == "TASK_STATUS" || type == "TASK_FINISH" || type == "TASK_ERROR";
}

bool ReadFeedEvent(const Json& element, TFeedEvent& event) {
  // The reset comes first, so a refused element leaves no data of the previous event behind.
  event = TFeedEvent();
  if (!element.is_object() || !IntegerOf(Member(element, "id"), event.id)) return false;
  event.type = TextOf(element, "event_type");
  event.data = Member(element, "data");
  if (event.data && event.data->is_object() && event.IsTaskEvent()) {
    TMembers members;
    ReadMembers(*event.data, members);
    ReadTaskInfo(members, event.task);
    if (event.type == "TASK_FINISH" && event.task.classname == "ZarnDownloadIcon") {
      const Json* result = Member(*event.data, "result");
      const Json* downloaded = result ? Member(*result, "downloaded") : nullptr;
      // Set when a finished icon download lists at least one file; an empty or missing list leaves
      // it false.
      event.iconsDownloaded = downloaded && downloaded->is_array() && !downloaded->empty();
    }
  }
  return true;
}

bool ReadFeedTask(const Json& element, TFeedTask& task) {
  task = TFeedTask();
  if (!element.is_object()) return false;
  ReadMembers(element, task.members);
  int64_t id = 0;
  if (!IntegerOf(task.members[mId], id)) return false;
  // Set only after the id has been read. TakeTaskRow compares this address to know that the member
  // pointers belong to its element.
  task.task = &element;
  task.installStatus = InstallStatusOf(task.members);
  ReadTaskInfo(task.members, task.info);
  return true;
}

std::string InstallStatusOf(const Json& task) {
  TMembers members;
  ReadMembers(task, members);
  return InstallStatusOf(members);
}

namespace {

const std::array<std::string, kTaskRowFieldCount>& RowFieldNames() {
  static const std::array<std::string, kTaskRowFieldCount> names = [] {
    std::array<std::string, kTaskRowFieldCount> out;
    for (size_t i = 0; i < out.size(); ++i) out[i] = kTaskMemberNames[i];
    return out;
  }();
  return names;
}

// The row's members in their order, each value made by take (the task's member or null).
template <typename Take>
Json TaskRow(const std::string& installStatus, const Take& take) {
  Json row = Json::object();
  auto& members = row.get_ref<Json::object_t&>();
  members.reserve(kTaskRowFieldCount);
  for (size_t i = 0; i < kTaskRowFieldCount; ++i)
    members.emplace_back(RowFieldNames()[i], i == kInstallStatusField ? Json(installStatus) : take(i));
  return row;
}

}  // namespace

Json TaskRowOf(const Json& task, const std::string& installStatus) {
  TMembers m;
  ReadMembers(task, m);
  return TaskRow(installStatus, [&](size_t i) { return m[i] ? *m[i] : Json(nullptr); });
}

Json TaskRowOf(Json&& task, const std::string& installStatus) {
  TMembers m;
  ReadMembers(task, m);
  // The members are task's own, which is ours to empty.
  return TaskRow(installStatus, [&](size_t i) {
    return m[i] ? Json(std::move(*const_cast<Json*>(m[i]))) : Json(nullptr);
  });
}

Json TakeTaskRow(Json& element, const TFeedTask& read) {
  // Pointers read from another element must not be emptied here, so the members are read again
  // from this one.
  if (read.task != &element || !element.is_object()) return TaskRowOf(std::move(element), read.installStatus);
  // The members read are element's own, which is ours to empty; its storage becomes the row's.
  std::array<Json, kTaskRowFieldCount> values;
  // The values have to leave before members.clear() destroys them. Afterwards the pointers in
  // read.members are no longer valid.
  for (size_t i = 0; i < kTaskRowFieldCount; ++i)
    if (const Json* v = read.members[i]) values[i] = std::move(*const_cast<Json*>(v));
  values[kInstallStatusField] = read.installStatus;
  Json row = std::move(element);
  auto& members = row.get_ref<Json::object_t&>();
  members.clear();
  members.reserve(kTaskRowFieldCount);
  for (size_t i = 0; i < kTaskRowFieldCount; ++i) members.emplace_back(RowFieldNames()[i], std::move(values[i]));
  return row;
}

Json EventRowOf(const Json& event) {
  const Json* data = Member(event, "data");
  Json row = data && data->is_object() ? *data : Json::object();
  // Keeps the data's id before the event's id takes its place: event 7 with data id 42 gives id 7
  // and status_id 42.
  if (data && data->is_object()) row["status_id"] = data->contains("id") ? (*data)["id"] : Json(nullptr);
  const Json* id = Member(event, "id");
  row["id"] = id ? *id : Json(nullptr);
  row["install_status"] = TextOf(event, "event_type");
  return row;
}

int InstallStatusImageIndex(const std::string& status) {
  if (status == "RUNNING") return 0;
  if (status == "DONE") return 1;
  if (status == "PENDING") return 2;
  if (status == "CANCELED" || status == "ERROR") return 4;
  // Any other text has no image, including the event types that EventRowOf stores as
  // install_status.
  return -1;
}

}  // namespace zarn
