// The content type of a reply by the extension of a file name: the 16 known
// extensions and "application/misc" for everything else. Stateless; any
// thread.
#pragma once

#include <string>

struct tagContentType {
  const wchar_t* extension;  // with the dot, lower case
  const char* contentType;
};

// The rows, searched in order; the first exact match wins.
extern const tagContentType ContentTypeTable[16];

// The content type of the file name after the last "\" of `path`, by its
// extension from the last "." (lower-cased); "application/misc" when no row
// matches (no extension, an empty name, an unknown extension).
std::string GetContentType(const std::wstring& path);
