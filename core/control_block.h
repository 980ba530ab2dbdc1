// Reader of control blocks: the Packages index of a repository and a package's
// control file, blocks of "Key: value" lines separated by blank lines. One pass
// over the bytes; keys and values are kept whole, whatever their length.
#pragma once

#include <string>
#include <string_view>

#include "core/progress_notification.h"
#include "core/zarn_json.h"

namespace zarn {

// Records of an index as an array of objects. CR and LF each end a line here, so a
// CR LF text gives one record per key line (indexes use LF). Every record gets
// "_repo" and "_repo_url" when those are not empty and, with a language code,
// "_localized_description" (description_<code> when not empty, else description,
// else null). "size" and "installed_size" are integers, or dropped when not one.
// A line that is neither key, continuation, comment nor blank ends the parse.
// Raises EZarnUserCanceled "Action canceled by user" when `progress` is cancelled.
Json ParsePackagesIndex(std::string_view text, std::string_view repoName = {},
                        std::string_view repoUrl = {}, IProgressNotification* progress = nullptr,
                        std::string_view language = {});

// The same where only LF ends a line and one CR before it is dropped.
Json ParsePackagesIndexDV(std::string_view text, std::string_view repoName = {},
                          std::string_view repoUrl = {}, IProgressNotification* progress = nullptr,
                          std::string_view language = {});

// The same two forms read from a file in pieces, so the whole text is never held;
// the records are those of the file's text. Raises EOSError when it cannot be read.
Json ParsePackagesIndexFile(const std::string& path, std::string_view repoName = {},
                            std::string_view repoUrl = {}, IProgressNotification* progress = nullptr,
                            std::string_view language = {});
Json ParsePackagesIndexFileDV(const std::string& path, std::string_view repoName = {},
                              std::string_view repoUrl = {},
                              IProgressNotification* progress = nullptr,
                              std::string_view language = {});

}  // namespace zarn
