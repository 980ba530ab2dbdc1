#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/random_password.h"

namespace zarn {

namespace {

[[noreturn]] void Fail(const std::string& path, int err) {
  throw EOSError("Unable to write to " + path + ": " + std::strerror(err), err);
}

std::string FolderOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void WriteFileAtomic(const std::string& path, std::string_view data) {
  std::string target = path;
  struct stat st {};
  bool exists = false;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }
  if (::stat(target.c_str(), &st) == 0) {
    exists = true;
    // The rename would replace even a file we may not write: keep the file's own verdict.
    if (::access(target.c_str(), W_OK) != 0) Fail(path, errno);
  }

  size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::string temp = FolderOf(target) + "/." + base + "." +
                     RandomText(8, "abcdefghijklmnopqrstuvwxyz0123456789") + ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) Fail(path, errno);

  int err = 0;
  std::string_view rest = data;
  while (!rest.empty() && !err) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno != EINTR) err = errno;
    } else {
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }
  if (!err && exists) {
    if (::fchmod(fd, st.st_mode & 07777) != 0) err = errno;
    // Only a privileged writer can hand the file back to its owner; others keep theirs.
    if (!err && (st.st_uid != ::geteuid() || st.st_gid != ::getegid()))
      (void)!::fchown(fd, st.st_uid, st.st_gid);
  }
  if (!err && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(temp.c_str(), target.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(temp.c_str());
    Fail(path, err);
  }
  // Makes the rename itself durable; a failure here no longer risks the content.
  int dir = ::open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace zarn
