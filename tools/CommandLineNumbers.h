// Numbers given on a tool's command line. Stateless; any thread. Header only.
#pragma once

#include <cstdlib>

// A whole decimal number within [low, high], and nothing after it.
inline bool ParseWholeNumber(const char* text, long low, long high, long* value) {
  char* end = nullptr;
  *value = std::strtol(text, &end, 10);
  return *text != '\0' && *end == '\0' && *value >= low && *value <= high;
}
