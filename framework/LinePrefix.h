// The prefix of the process log's and the console's lines, "[" local time
// "][" thread id "] ", formatted into the caller's buffer without allocation
// or locale, since every line of a busy server pays for it. Thread-safe.
#pragma once

#include <cstddef>

#include "platform/WinTypes.h"

// Room that any prefix fits in.
constexpr size_t kLinePrefixSize = 64;

// "[yyyy-mm-dd hh:mi:ss ms][%05u] " with the milliseconds, else
// "[yyyy-mm-dd hh:mi:ss][%05u] ", into `out` (kLinePrefixSize bytes, not
// terminated); returns the length. Fields are zero-padded to their width and
// longer when their value needs it, as printf pads them.
size_t FormatLinePrefix(char* out, const SYSTEMTIME& time, bool withMilliseconds, DWORD threadId);
