// The instance index: the number after "/instanceindex=" on the command line,
// which suffixes the log sub-directory and the dump names so that several
// instances of one program can run side by side. Thread-safe.
#pragma once

#include <string>
#include <vector>

// From a list of arguments, the program path first. The first argument that
// contains "/instanceindex=" is the only one read, and only when it begins
// with it; the result is 0 when there is no such number, when it is negative
// or out of range, and when the list has one argument or fewer.
int ParseInstanceIndexFromArgs(const std::vector<std::wstring>& args);

// The same from the process's own command line.
int ParseInstanceIndexFromCommandLine();
