// What the client relies on of the local agent service's HTTP/JSON API: every
// path, query key and reply member, in one place shared with the fake service of
// the tests. Anything not listed here is the service's own business.
#pragma once

namespace zarn::localservice {

// ---- Transport

inline constexpr const char* kHost = "127.0.0.1";
// In public_dir: the service's own certificate, the only trust anchor.
inline constexpr const char* kCertificateFile = "localservice.crt";
inline constexpr const char* kBearerPrefix = "Bearer ";

// ---- Token exchange (POST, JSON body {"secret": text}, Basic authorisation)

inline constexpr const char* kLocalTokenPath = "localtoken";
inline constexpr const char* kLoginPath = "login";
inline constexpr const char* kSecret = "secret";
inline constexpr const char* kTokenFilePath = "token_filepath";  // file of the encrypted token
inline constexpr const char* kToken = "token";                   // Base64 of the encrypted token
inline constexpr const char* kGroups = "groups";                 // login only: array of texts
// The encrypted token: 16-byte IV, then AES-256-CBC with PKCS#7 padding under
// PBKDF2-HMAC-SHA256(secret, kTokenSalt, kTokenIterations, 32 bytes).
inline constexpr const char* kTokenSalt = "qelo";
inline constexpr int kTokenIterations = 10000;
inline constexpr int kTokenKeyBytes = 32;
inline constexpr int kTokenIvBytes = 16;

// ---- Feeds (GET, long poll)

inline constexpr const char* kEventsPath = "events.json";
inline constexpr const char* kTasksPath = "tasks.json";
inline constexpr const char* kTasksStatusPath = "tasks_status.json";
inline constexpr const char* kMaxEventsCount = "max_events_count";
inline constexpr const char* kLastReadEventId = "last_read_event_id";
inline constexpr const char* kTimeout = "timeout";  // milliseconds
// An event; data names the task by "id" for the TASK_ kinds.
inline constexpr const char* kEventId = "id";
inline constexpr const char* kEventType = "event_type";
inline constexpr const char* kEventData = "data";
inline constexpr const char* kTaskEventPrefix = "TASK_";
inline constexpr const char* kTaskStart = "TASK_START";
inline constexpr const char* kTaskProgress = "TASK_PROGRESS";
inline constexpr const char* kTaskStatus = "TASK_STATUS";
inline constexpr const char* kTaskFinish = "TASK_FINISH";
inline constexpr const char* kTaskError = "TASK_ERROR";
inline constexpr const char* kTaskCancel = "TASK_CANCEL";
inline constexpr const char* kPrintEvent = "PRINT";
// The tasks reply (an object).
inline constexpr const char* kRunning = "running";  // a task object or null
inline constexpr const char* kPending = "pending";  // array of task objects
inline constexpr const char* kLastEventId = "last_event_id";
// Members of tasks and of the data of task events.
inline constexpr const char* kTaskId = "id";
inline constexpr const char* kDescription = "description";
inline constexpr const char* kRunStatus = "runstatus";
inline constexpr const char* kProgress = "progress";
inline constexpr const char* kSummary = "summary";

// ---- Enqueuing requests (GET): reply {"msg": text, "tasks": [task, ...]}

inline constexpr const char* kMsg = "msg";
inline constexpr const char* kTasks = "tasks";
inline constexpr const char* kEnqueuePaths[] = {
    "update.json",          "update_status.json",     "upgrade.json",
    "download_upgrade.json", "audit.json",            "register.json",
    "download.json",        "install.json",           "remove.json",
    "forget.json",          "longtask.json",          "zarnservicerestart.json",
    "checkupgrades.json",   "trigger_zarnwua_scan",   "trigger_zarnwua_download",
    "trigger_zarnwua_install",
};
inline constexpr const char* kPackageKey = "package";

// ---- Requests whose reply is the command's result (GET)

inline constexpr const char* kCancelRunningTaskPath = "cancel_running_task.json";
inline constexpr const char* kCancelAllTasksPath = "cancel_all_tasks.json";
inline constexpr const char* kCancelTaskPath = "cancel_task.json";  // ?id=<task id>
inline constexpr const char* kStatusPath = "status.json";
inline constexpr const char* kPackagesPath = "packages.json";
inline constexpr const char* kPackageDetailsPath = "package_details.json";
inline constexpr const char* kResult = "result";  // of package_details.json

// ---- Ping (GET, no token)

inline constexpr const char* kPingPath = "ping";
inline constexpr const char* kVersion = "version";

}  // namespace zarn::localservice
