// The rules of the local service's two feeds apart from any widget: events and
// tasks read once into plain records (their package requests parsed once, for
// every card), the status a task is in, and the rows of the task dialog.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/zarn_json.h"
#include "packages/uZarnRepo.h"

namespace zarn {

// What every task event and task share: the task, its class, its packages.
struct TFeedTaskInfo {
  int64_t taskId = -1;
  bool hasTaskId = false;
  std::string classname, description, runstatus;
  int progress = 0;  // truncated and clamped to 0-100; 0 when not a number
  // The package requests; none when packagenames is not an array.
  std::vector<TPackageRequest> requests;
  // Any request matches the entry.
  bool Matches(const Json& entry) const;
  // The same on an entry's key (below).
  bool Matches(const struct TPackageKey& key) const;
};

// An entry with its uuid read once, for the many tasks and events of one
// answer: a uuid request that names another package is told apart at once.
struct TPackageKey {
  std::shared_ptr<Json> entry;
  std::string uuid;
  bool uuidKnown = false;  // absent, null or text: the uuid the requests compare with
};
TPackageKey PackageKeyOf(std::shared_ptr<Json> entry);

// The shown cards' keys by uuid, made once per answer: a task or an event finds
// the keys it may match without a test of every card.
class TPackageKeyIndex {
 public:
  TPackageKeyIndex() = default;
  // The keys stay the caller's and must outlive the index.
  explicit TPackageKeyIndex(std::vector<const TPackageKey*> keys);
  // The positions of the keys the task matches (Matches(key)), in the keys' order.
  void Matching(const TFeedTaskInfo& info, std::vector<uint32_t>& out) const;

 private:
  std::vector<const TPackageKey*> keys_;
  std::unordered_map<std::string_view, std::vector<uint32_t>> byUuid_;
  std::vector<uint32_t> others_;  // uuid neither text nor absent: only the full test tells
};

struct TFeedEvent {
  int64_t id = 0;
  std::string type;  // "PRINT", "TASK_START", ...
  const Json* data = nullptr;
  TFeedTaskInfo task;  // from an object data
  bool iconsDownloaded = false;  // ZarnDownloadIcon finish with a non-empty result.downloaded
  bool IsTaskEvent() const;
};
// False (nothing to do) when the element is not an object or its id is not an integer.
bool ReadFeedEvent(const Json& element, TFeedEvent& event);

// How many of a task's members the rules and its row read.
constexpr size_t kTaskMemberCount = 17;

struct TFeedTask {
  const Json* task = nullptr;
  std::string installStatus;
  TFeedTaskInfo info;
  // Those members, found in one pass over the task (null: absent).
  std::array<const Json*, kTaskMemberCount> members{};
};
// False when the element is not an object or its id is not an integer.
bool ReadFeedTask(const Json& element, TFeedTask& task);

// PENDING (or CANCELED by its logs), RUNNING, ERROR or DONE.
std::string InstallStatusOf(const Json& task);

// The task dialog's rows: the 15 fields of a task (missing ones null); an
// event's data copied with status_id, id and install_status (only these for
// a data that is not an object). The feed's values stay as they came.
Json TaskRowOf(const Json& task, const std::string& installStatus);
// The same, the values moved out of the task.
Json TaskRowOf(Json&& task, const std::string& installStatus);
// The row of a task ReadFeedTask read from element, made of element's values
// and storage: element is left null.
Json TakeTaskRow(Json& element, const TFeedTask& read);
Json EventRowOf(const Json& event);

// The task image of the dialogs' status column; -1: unchanged.
int InstallStatusImageIndex(const std::string& status);

}  // namespace zarn
