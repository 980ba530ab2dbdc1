#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace zarn::platform {

namespace {

bool IsDir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string NearestExisting(std::string path) {
  while (!path.empty() && !IsDir(path)) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    path = slash == 0 ? "/" : path.substr(0, slash);
  }
  return path.empty() ? "/" : path;
}

constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                   IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kParentEvents = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

namespace {

struct TWatchState {
  std::vector<std::pair<int, uint32_t>> watches;  // descriptor and the events this watch follows
  bool active = false;
  bool changed = false;
};

// One kernel watch instance for the whole process, read by whoever asks: no
// thread per watch, and the per-user limit on instances is never reached by
// caches holding many watches. A folder watched twice shares its descriptor
// (the kernel answers the same one); masks are added, and each watch filters
// the reports by its own events.
struct THub {
  std::mutex lock;
  int fd = -1;
  std::map<int, int> users;  // descriptor -> watches using it
  std::set<TWatchState*> live;

  // Reads every queued report; called under the lock.
  void Drain() {
    if (fd < 0) return;
    alignas(inotify_event) char buf[16384];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // EAGAIN: nothing more
      for (ssize_t off = 0; off + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        bool all = ev->mask & IN_Q_OVERFLOW;  // reports were lost: anything may have changed
        for (TWatchState* w : live)
          for (const auto& [wd, mask] : w->watches)
            if (all || (wd == ev->wd && (ev->mask & (mask | IN_IGNORED)))) w->changed = true;
        if (ev->mask & IN_IGNORED) users.erase(ev->wd);  // the kernel dropped it (folder gone)
      }
    }
  }
};

THub& Hub() {
  static THub* hub = new THub;  // never destroyed: watches may end after static destruction
  return *hub;
}

}  // namespace

struct TFolderWatch::TImpl : TWatchState {};

TFolderWatch::TFolderWatch(const std::vector<std::string>& folders) : impl_(std::make_unique<TImpl>()) {
  THub& hub = Hub();
  std::lock_guard<std::mutex> guard(hub.lock);
  if (hub.fd < 0) hub.fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (hub.fd < 0) return;
  hub.Drain();  // reports queued before this watch are not its own
  hub.live.insert(impl_.get());
  for (const std::string& folder : folders) {
    bool exists = IsDir(folder);
    std::string target = exists ? folder : NearestExisting(folder);
    uint32_t mask = exists ? kFolderEvents : kParentEvents;
    int wd = ::inotify_add_watch(hub.fd, target.c_str(), mask | IN_MASK_ADD);
    if (wd < 0) return;  // inactive: callers check the files themselves
    ++hub.users[wd];
    impl_->watches.emplace_back(wd, mask);
  }
  impl_->active = true;
}

TFolderWatch::~TFolderWatch() {
  THub& hub = Hub();
  std::lock_guard<std::mutex> guard(hub.lock);
  hub.live.erase(impl_.get());
  for (const auto& [wd, mask] : impl_->watches) {
    auto it = hub.users.find(wd);
    if (it == hub.users.end() || --it->second > 0) continue;
    hub.users.erase(it);
    ::inotify_rm_watch(hub.fd, wd);
  }
}

bool TFolderWatch::Active() const { return impl_->active; }

bool TFolderWatch::Changed() const {
  if (!impl_->active) return false;
  THub& hub = Hub();
  std::lock_guard<std::mutex> guard(hub.lock);
  hub.Drain();
  return impl_->changed;
}

}  // namespace zarn::platform
