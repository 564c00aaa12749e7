// Bytes from a hex text, for fixtures written as captured frames
// ("7E 02 00 ..."). Header only.
#pragma once

#include <string>

// Every pair of hex digits becomes one byte; other characters (spaces between
// bytes) are skipped, and an odd last digit is dropped.
inline std::string FromHex(const std::string& hex) {
  std::string bytes;
  int high = -1;
  for (char c : hex) {
    int v = (c >= '0' && c <= '9') ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | v));
      high = -1;
    }
  }
  return bytes;
}
