// Case folding, UTF-8 character counts and the glob matcher of the grid. One
// fold routine serves every case-insensitive comparison of the grid.
#pragma once

#include <string>
#include <string_view>

namespace zarn {

// Unicode simple case folding of UTF-8 text; invalid bytes pass unchanged.
std::string SOFoldCase(std::string_view text);
// Number of UTF-8 characters (a stray byte counts as one).
size_t SOUtf8Length(std::string_view text);
// The first count characters, never splitting one.
std::string_view SOUtf8Left(std::string_view text, size_t count);

// "*" matches any run, "?" one UTF-8 character, all else is literal. Runs in
// O(text x pattern): the star is greedy and only the last star is retried.
bool SOGlobMatch(std::string_view text, std::string_view pattern);
inline bool SOHasWildcards(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

}  // namespace zarn
