// libarchive behind IArchiveExtractor: one pass over the entries, each checked by
// name and kind before it is written with the secure write-to-disk options.
#include <archive.h>
#include <archive_entry.h>

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/archive.h"

namespace zarn::platform {
namespace {

std::string ErrorOf(archive* a, const char* fallback) {
  const char* e = archive_error_string(a);
  return e && *e ? e : fallback;
}

// libarchive's UNLINK option removes a link met on the way instead of refusing it;
// a link planted in the target is refused here, before anything is written.
bool ThroughLink(const std::string& target, const std::string& name, std::string& link) {
  for (size_t sep = name.find('/'); sep != std::string::npos; sep = name.find('/', sep + 1)) {
    const std::string prefix = target + "/" + name.substr(0, sep);
    struct stat st {};
    if (lstat(prefix.c_str(), &st) != 0) return false;  // nothing deeper exists yet
    if (S_ISLNK(st.st_mode)) {
      link = prefix;
      return true;
    }
  }
  return false;
}

class LibarchiveExtractor : public IArchiveExtractor {
 public:
  bool ExtractAll(const std::string& archiveFile, const std::string& target, std::string& error) override {
    archive* in = archive_read_new();
    archive* out = archive_write_disk_new();
    bool ok = in && out;
    if (!ok) error = "Out of memory opening " + archiveFile;
    if (ok) {
      archive_read_support_filter_all(in);
      archive_read_support_format_all(in);
      // No owner, no permissions as stored (umask applies, set-id bits go), no ACLs or
      // extended attributes; never through a link, never ".."; an existing file is
      // unlinked first, so a planted hard link is never written through.
      archive_write_disk_set_options(out, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                              ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
      if (archive_read_open_filename(in, archiveFile.c_str(), 1 << 16) != ARCHIVE_OK) {
        error = ErrorOf(in, "Unable to open archive") + " (" + archiveFile + ")";
        ok = false;
      }
    }
    while (ok) {
      archive_entry* entry = nullptr;
      const int r = archive_read_next_header(in, &entry);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) {
        error = ErrorOf(in, "Damaged archive") + " (" + archiveFile + ")";
        ok = false;
        break;
      }
      const char* raw = archive_entry_pathname_utf8(entry);
      if (!raw) raw = archive_entry_pathname(entry);
      std::string name = raw ? raw : "";
      const mode_t type = archive_entry_filetype(entry);
      if (!IsSafeArchiveEntryName(name) || (type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) ||
          archive_entry_symlink(entry)) {
        error = "Unsafe file name " + name + " in archive " + archiveFile;
        ok = false;
        break;
      }
      for (char& c : name)
        if (c == '\\') c = '/';
      std::string link;
      if (ThroughLink(target, name, link)) {
        error = "Cannot extract through symlink " + link + " (" + name + " of " + archiveFile + ")";
        ok = false;
        break;
      }
      const std::string path = target + "/" + name;
      archive_entry_set_pathname(entry, path.c_str());
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
      if (archive_read_extract2(in, entry, out) < ARCHIVE_WARN) {
        error = ErrorOf(out, "Unable to extract") + " (" + name + " of " + archiveFile + ")";
        ok = false;
      }
    }
    if (out) {
      if (archive_write_close(out) != ARCHIVE_OK && ok) {
        error = ErrorOf(out, "Unable to finish extraction") + " (" + archiveFile + ")";
        ok = false;
      }
      archive_write_free(out);
    }
    if (in) archive_read_free(in);
    return ok;
  }
};

}  // namespace
}  // namespace zarn::platform

extern "C" __attribute__((visibility("default"))) void* zarn_plugin_archive() {
  static zarn::platform::LibarchiveExtractor extractor;
  return &extractor;
}
