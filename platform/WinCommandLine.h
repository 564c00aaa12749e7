// The process's command line as a list of wide arguments, the program path
// first (CommandLineToArgvW(GetCommandLineW()) on Windows). Read from
// /proc/self/cmdline (UTF-8); an empty list when it cannot be read. Tests
// can put a command line of their own in place. Thread-safe; the test
// override is meant to be set before threads start.
#pragma once

#include <string>
#include <vector>

namespace platform {

// The arguments of the running process; an empty list when they cannot be
// read.
std::vector<std::wstring> GetCommandLineArgs();

// Makes GetCommandLineArgs answer `args`; an empty list restores the real
// command line.
void SetCommandLineForTests(std::vector<std::wstring> args);

}  // namespace platform
