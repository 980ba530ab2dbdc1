// An empty program with the engine host's link line: the cost of loading alone.
#include "python/python_engine.h"

int main(int argc, char**) { return argc > 99 ? static_cast<int>(zarn::FindPythonDllName("").size()) : 0; }
