// The process's temporary files and folders, kept in one private folder of the
// temporary directory and deleted when the program ends (normally or by an
// exception: the clean-up is an end-of-run step).
#pragma once

#include <string>

#include "core/zarn_errors.h"

namespace zarn {

// Input-output failure of a file or folder operation.
ZARN_DECLARE_EXCEPTION(EInOutError, EZarnException);

// TEMP, else TMP, else TMPDIR, else /tmp; no trailing separator.
std::string SystemTempDir();

// SystemTempDir()/zarn-<uid>, created 0700 when missing. Raises EInOutError when it
// is a link, not a folder, not owned by the effective user, or writable by group
// or others: private keys pass through it.
std::string ZarnTempDir();

// A name under `base` (default SystemTempDir()) where no folder exists yet: base,
// "/", a process-wide counter in lower-case hex (random start). Not created.
// Raises EOSError "TemporaryDirectory failed" after 10 taken names.
std::string TemporaryDirectory(const std::string& base = "");

// ZarnTempDir()/<prefix><8 random a-z0-9><suffix>, drawn again while the name
// exists; registered for deletion with `registerIt`. The file is not created.
std::string UniqueTempFileName(const std::string& suffix = "", const std::string& prefix = "",
                               bool registerIt = true);
// The same for a folder; `create` makes it (EInOutError when that fails).
std::string UniqueTempDir(const std::string& suffix = "", const std::string& prefix = "",
                          bool registerIt = true, bool create = true);

void RegisterTempFile(const std::string& fileName);
void UnregisterTempFile(const std::string& fileName);
void RegisterTempDir(const std::string& folder);

// Deletes the registered files, and the registered folders that lie inside
// ZarnTempDir() with their content, never following links. Errors are skipped.
void CleanupTempFiles();

}  // namespace zarn
