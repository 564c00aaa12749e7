// Console lines of the intake, the dispatcher and the other classes that
// report on the console only: "[yyyy-mm-dd hh:mi:ss][%05u] " (local time and
// thread id) followed by the caller's printf-formatted text, handed as one
// piece to the console's writer thread (platform::StandardOutput), so that
// lines from concurrent threads do not mix and a caller does not wait for
// the terminal or the journal. Thread-safe.
#pragma once

#include <functional>
#include <string>

void ConsolePrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same without the prefix, for the few lines printed bare.
void ConsolePrintfBare(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends every console line (prefix included) to sink instead of stdout;
// nullptr restores stdout. For tests.
void SetConsoleSinkForTests(std::function<void(const std::string&)> sink);
