/*
 * Copies texts into fixed 64-byte keys and compares keys as strcmp does.
 */
#include "dataserver/core/DevKey.h"

#include <cstring>

bool CopyDevKey(tagDevKey* key, const char* text) {
  key->text[0] = '\0';
  if (text == nullptr) return false;
  // A 63-byte text fits with its NUL; at 64 bytes the copy is refused.
  const size_t length = strnlen(text, DEV_KEY_SIZE);
  if (length >= DEV_KEY_SIZE) return false;
  std::memcpy(key->text, text, length + 1);
  return true;
}

int CompareDevKey(const tagDevKey& left, const tagDevKey& right) {
  // Keys are always terminated within their 64 bytes (CopyDevKey).
  return std::strncmp(left.text, right.text, DEV_KEY_SIZE);
}
