// Files and folders by name: status with or without following links, folder
// listing, create/remove/rename, times and modes, unique temporary names.
// Failures answer false (or "") with the reason in errno, as in platform/file.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"

namespace zarn::platform {

// Status of what path names, following links.
bool GetFileStatus(const std::string& path, FileStatus& out);
// Status of path itself: a link reports FileType::kLink.
bool GetLinkStatus(const std::string& path, FileStatus& out);
bool PathExists(const std::string& path);     // following links
bool IsRegularFile(const std::string& path);  // following links
bool IsFolder(const std::string& path);       // following links

struct FolderEntry {
  std::string name;
  FileType type = FileType::kNone;  // kNone: the system did not say (ask GetLinkStatus)
};
// The entries of a folder without "." and "..", in the system's order.
bool ListFolder(const std::string& path, std::vector<FolderEntry>& out);

bool CreateFolder(const std::string& path, unsigned mode = 0777);
bool RemoveFile(const std::string& path);
bool RemoveFolder(const std::string& path);  // an empty one
// Renames, replacing an existing target of the same kind.
bool RenamePath(const std::string& from, const std::string& to);
// Writes a folder's entries to disk, so that a rename inside it survives a power cut.
bool FlushFolder(const std::string& path);

bool SetFileTimes(const std::string& path, int64_t accessedNs, int64_t modifiedNs);
bool SetFileMode(const std::string& path, unsigned mode);
bool IsReadable(const std::string& path);
bool IsWritable(const std::string& path);
bool IsExecutable(const std::string& path);
// Absolute path with links resolved; "" when it does not exist.
std::string RealPath(const std::string& path);
// Bytes free to the caller on the volume of path.
bool FreeSpace(const std::string& path, uint64_t& bytes);

// A short tag of the effective user for per-user names (the uid here).
std::string CurrentUserTag();

// Creates a new file folder/<prefix><random><suffix> that did not exist before
// (never an existing one, never through a link); path receives its name.
File CreateUniqueFile(const std::string& folder, const std::string& prefix,
                      const std::string& suffix, std::string& path, unsigned mode = 0600);
// The same for a folder.
bool CreateUniqueFolder(const std::string& parent, const std::string& prefix, std::string& path,
                        unsigned mode = 0700);

}  // namespace zarn::platform
