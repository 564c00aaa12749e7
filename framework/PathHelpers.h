// Pieces of Windows-form paths (backslash separators): directory, file name,
// extension, trailing backslash, the pieces between separators, and the test
// whether a relative path stays below its base. Pure text functions; any thread.
#pragma once

#include <string>
#include <vector>

// Appends a backslash (in place) unless the path is empty or already ends
// with one; returns the path.
std::wstring AppendBackslashW(std::wstring& path);
std::string AppendBackslashA(std::string& path);

// Up to and including the last backslash; the whole path when there is none.
std::wstring ExtractFileDirW(const std::wstring& path);
std::string ExtractFileDirA(const std::string& path);

// After the last backslash (empty when the path ends with one); the whole
// path when there is none.
std::wstring ExtractFileNameW(const std::wstring& path);
std::string ExtractFileNameA(const std::string& path);

// From the last dot (included) to the end, wherever that dot stands; empty
// when there is no dot.
std::wstring ExtractFileExtW(const std::wstring& path);

// Cut at the last dot when there is one, then `extension` appended as given.
std::wstring ChangeFileExtW(const std::wstring& path, const std::wstring& extension);

// The pieces between separators (backslashes and slashes count alike),
// empty ones kept as SplitString keeps them; an empty path gives none.
std::vector<std::wstring> SplitPath(std::wstring path);

// True when walking `path` ("." and empty pieces skipped, ".." one level up)
// never climbs above the depth of `base`. Slashes count as backslashes. False
// for a path holding a NUL anywhere.
bool IsPathWithinBase(const std::wstring& base, const std::wstring& path);
