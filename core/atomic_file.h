// Replacing a file's content so that readers, and a crash at any moment, see
// either the old content or the new one, never a mix.
#pragma once

#include <string>
#include <string_view>

#include "core/zarn_errors.h"

namespace zarn {

// Writes data to a new file in the target's folder, flushes it to disk and
// renames it over the target (a symbolic link is followed, so the link stays).
// An existing target keeps its mode and, where permitted, its owner; a new one
// gets 0666 less the umask. Raises EOSError naming the file when any step fails;
// the old file is then left whole and the temporary file is removed.
void WriteFileAtomic(const std::string& path, std::string_view data);

}  // namespace zarn
