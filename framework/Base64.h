// Base64 text of a byte string: the standard alphabet, "=" padding, no line
// breaks. Thread-safe.
#pragma once

#include <cstddef>
#include <string>

std::string Base64Encode(const unsigned char* bytes, size_t length);
