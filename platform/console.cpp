/*
 * Writes colour sequences only to terminals, so redirected output stays free of escape codes; the
 * window functions are empty here.
 */
#include "platform/console.h"

#include <unistd.h>

namespace zarn::platform {

// The null test must precede fileno, which needs a valid stream.
bool IsTerminal(FILE* stream) { return stream && isatty(fileno(stream)) == 1; }

void SetConsoleTextColor(FILE* stream, int color) {
  if (!IsTerminal(stream)) return;
  std::fputs(AnsiColorSequence(color), stream);
}

void ResetConsoleTextColor(FILE* stream) {
  if (!IsTerminal(stream)) return;
  std::fputs("\x1b[0m", stream);
}

void HideConsoleWindow() {}
void ShowConsoleWindow() {}
void AllocConsoleWindow() {}
void SetConsoleUtf8Output() {}

}  // namespace zarn::platform
