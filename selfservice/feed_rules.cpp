#include "selfservice/feed_rules.h"

#include <cmath>

#include "core/json_utils.h"
#include "core/jynstrings.h"

namespace zarn {

namespace {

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
  if (std::isnan(d)) return 0;
  d = std::trunc(d);
  return d < 0 ? 0 : d > 100 ? 100 : static_cast<int>(d);
}

void ReadTaskInfo(const Json& object, TFeedTaskInfo& info) {
  info.hasTaskId = IntegerOf(Member(object, "id"), info.taskId);
  info.classname = TextOf(object, "classname");
  info.description = TextOf(object, "description");
  info.runstatus = TextOf(object, "runstatus");
  info.progress = ProgressOf(Member(object, "progress"));
  if (const Json* names = Member(object, "packagenames"); names && names->is_array()) {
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

bool Present(const Json* v) { return v && !v->is_null() && !(v->is_string() && v->get_ref<const std::string&>().empty()); }

bool IsCanceledWord(const std::string& s) { return s == "canceled" || s == "cancelled"; }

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
    key.uuid = v->get_ref<const std::string&>();
    key.uuidKnown = true;
  }
  key.entry = std::move(entry);
  return key;
}

bool TFeedEvent::IsTaskEvent() const {
  return type == "TASK_START" || type == "TASK_STATUS" || type == "TASK_FINISH" || type == "TASK_ERROR";
}

bool ReadFeedEvent(const Json& element, TFeedEvent& event) {
  event = TFeedEvent();
  if (!element.is_object() || !IntegerOf(Member(element, "id"), event.id)) return false;
  event.type = TextOf(element, "event_type");
  event.data = Member(element, "data");
  if (event.data && event.data->is_object() && event.IsTaskEvent()) {
    ReadTaskInfo(*event.data, event.task);
    if (event.type == "TASK_FINISH" && event.task.classname == "ZarnDownloadIcon") {
      const Json* result = Member(*event.data, "result");
      const Json* downloaded = result ? Member(*result, "downloaded") : nullptr;
      event.iconsDownloaded = downloaded && downloaded->is_array() && !downloaded->empty();
    }
  }
  return true;
}

bool ReadFeedTask(const Json& element, TFeedTask& task) {
  task = TFeedTask();
  int64_t id = 0;
  if (!element.is_object() || !IntegerOf(Member(element, "id"), id)) return false;
  task.task = &element;
  task.installStatus = InstallStatusOf(element);
  ReadTaskInfo(element, task.info);
  return true;
}

std::string InstallStatusOf(const Json& task) {
  const Json* start = Member(task, "start_date");
  const Json* finish = Member(task, "finish_date");
  if (!Present(start)) {
    std::string logs = LowerCase(TextOf(task, "logs"));
    if (IsCanceledWord(logs)) return "CANCELED";
    // The two characters backslash and n, as some services write line breaks.
    size_t from = 0;
    while (true) {
      size_t cut = logs.find("\\n", from);
      if (IsCanceledWord(logs.substr(from, cut == std::string::npos ? std::string::npos : cut - from)))
        return "CANCELED";
      if (cut == std::string::npos) break;
      from = cut + 2;
    }
    return "PENDING";
  }
  if (!Present(finish)) return "RUNNING";
  const Json* result = Member(task, "result");
  const Json* errors = result ? Member(*result, "errors") : nullptr;
  return errors && errors->is_array() && !errors->empty() ? "ERROR" : "DONE";
}

namespace {

constexpr const char* kTaskRowFields[] = {"id",          "classname",      "packagenames", "description",
                                          "start_date",  "finish_date",    "install_status", "progress",
                                          "result",      "summary",        "order",          "force",
                                          "priority",    "start_not_before", "start_not_after"};
constexpr size_t kInstallStatusField = 6;

// The row's members in their order, each value made by take (the task's member or null).
template <typename Take>
Json TaskRow(const std::string& installStatus, const Take& take) {
  Json row = Json::object();
  auto& members = row.get_ref<Json::object_t&>();
  members.reserve(std::size(kTaskRowFields));
  for (size_t i = 0; i < std::size(kTaskRowFields); ++i)
    members.emplace_back(kTaskRowFields[i], i == kInstallStatusField ? Json(installStatus) : take(kTaskRowFields[i]));
  return row;
}

}  // namespace

Json TaskRowOf(const Json& task, const std::string& installStatus) {
  return TaskRow(installStatus, [&](const char* f) {
    const Json* v = Member(task, f);
    return v ? *v : Json(nullptr);
  });
}

Json TaskRowOf(Json&& task, const std::string& installStatus) {
  return TaskRow(installStatus, [&](const char* f) {
    if (!task.is_object()) return Json(nullptr);
    auto it = task.find(f);
    return it == task.end() ? Json(nullptr) : Json(std::move(*it));
  });
}

Json EventRowOf(const Json& event) {
  const Json* data = Member(event, "data");
  Json row = data && data->is_object() ? *data : Json::object();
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
  return -1;
}

}  // namespace zarn
