#include "platform/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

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

struct TFolderWatch::TImpl {
  int notifyFd = -1;
  int wakeFd = -1;
  std::atomic<bool> changed{false};
  std::thread thread;

  void Run() {
    pollfd fds[2] = {{notifyFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        changed.store(true);
        return;
      }
      if (fds[1].revents) return;
      if (fds[0].revents) {
        // Any report means the cached view may be stale; nothing more to learn.
        changed.store(true);
        return;
      }
    }
  }
};

TFolderWatch::TFolderWatch(const std::vector<std::string>& folders) : impl_(std::make_unique<TImpl>()) {
  impl_->notifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  impl_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->notifyFd < 0 || impl_->wakeFd < 0) return;
  for (const std::string& folder : folders) {
    bool exists = IsDir(folder);
    std::string target = exists ? folder : NearestExisting(folder);
    if (::inotify_add_watch(impl_->notifyFd, target.c_str(), exists ? kFolderEvents : kParentEvents) < 0) {
      ::close(impl_->notifyFd);
      impl_->notifyFd = -1;
      return;
    }
  }
  impl_->thread = std::thread([impl = impl_.get()] { impl->Run(); });
}

TFolderWatch::~TFolderWatch() {
  if (impl_->thread.joinable()) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(impl_->wakeFd, &one, sizeof one);
    impl_->thread.join();
  }
  if (impl_->notifyFd >= 0) ::close(impl_->notifyFd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

bool TFolderWatch::Active() const { return impl_->thread.joinable(); }

bool TFolderWatch::Changed() const { return impl_->changed.load(std::memory_order_acquire); }

}  // namespace zarn::platform
