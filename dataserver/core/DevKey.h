// The 64-byte text key of the per-device caches: a device number (or a
// device number followed by a day text), NUL-terminated, ordered as strcmp
// orders it (unsigned bytes up to the first NUL). Plain functions, safe from
// any thread.
#pragma once

#include <cstddef>

constexpr size_t DEV_KEY_SIZE = 64;

struct tagDevKey {
  char text[DEV_KEY_SIZE];
};

// Copies text with its NUL into the key. False (key left empty) for a null
// text or one of 64 bytes or more, which the key cannot hold.
bool CopyDevKey(tagDevKey* key, const char* text);
// <0, 0, >0 as strcmp of the two keys.
int CompareDevKey(const tagDevKey& left, const tagDevKey& right);

// Orders std::map keys by CompareDevKey.
struct DevKeyLess {
  bool operator()(const tagDevKey& left, const tagDevKey& right) const {
    return CompareDevKey(left, right) < 0;
  }
};
