// Process command line, stored once at start-up so that parameter readers
// anywhere in the program see the same arguments without a global argv.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

// Records argv[1..] and argv[0]; main calls this before anything else.
void SetCommandLine(int argc, const char* const* argv);

// The arguments after the program name.
const std::vector<std::string>& CommandLineArgs();

// argv[0] as given.
const std::string& ProgramArg0();

}  // namespace zarn::platform
