/*
 * Slices paths on backslashes, with templates serving both wide and narrow forms; SplitPath turns
 * slashes into backslashes first and feeds IsPathWithinBase, which counts depth rather than
 * comparing texts.
 */
#include "framework/PathHelpers.h"

#include <algorithm>
#include <vector>

#include "framework/StringHelpers.h"

namespace {

template <typename Text>
Text AppendBackslash(Text& path, typename Text::value_type backslash) {
  // Appends to the caller's string, then returns a copy of it.
  if (!path.empty() && path.back() != backslash) path.push_back(backslash);
  return path;
}

template <typename Text>
Text ExtractFileDir(const Text& path, typename Text::value_type backslash) {
  const size_t pos = path.rfind(backslash);
  // pos + 1 keeps the separator: D:\svc\a.exe gives D:\svc\.
  return pos == Text::npos ? path : path.substr(0, pos + 1);
}

template <typename Text>
Text ExtractFileName(const Text& path, typename Text::value_type backslash) {
  const size_t pos = path.rfind(backslash);
  return pos == Text::npos ? path : path.substr(pos + 1);
}

}  // namespace

std::vector<std::wstring> SplitPath(std::wstring path) {
  std::replace(path.begin(), path.end(), L'/', L'\\');
  std::vector<std::wstring> pieces;
  SplitString(path, L"\\", pieces);
  return pieces;
}

std::wstring AppendBackslashW(std::wstring& path) { return AppendBackslash(path, L'\\'); }

std::string AppendBackslashA(std::string& path) { return AppendBackslash(path, '\\'); }

std::wstring ExtractFileDirW(const std::wstring& path) { return ExtractFileDir(path, L'\\'); }

std::string ExtractFileDirA(const std::string& path) { return ExtractFileDir(path, '\\'); }

std::wstring ExtractFileNameW(const std::wstring& path) { return ExtractFileName(path, L'\\'); }

std::string ExtractFileNameA(const std::string& path) { return ExtractFileName(path, '\\'); }

std::wstring ExtractFileExtW(const std::wstring& path) {
  // The last dot anywhere in the path is taken, so D:\v1.2\file gives .2\file.
  const size_t pos = path.rfind(L'.');
  return pos == std::wstring::npos ? std::wstring() : path.substr(pos);
}

std::wstring ChangeFileExtW(const std::wstring& path, const std::wstring& extension) {
  const size_t pos = path.rfind(L'.');
  return (pos == std::wstring::npos ? path : path.substr(0, pos)) + extension;
}

bool IsPathWithinBase(const std::wstring& base, const std::wstring& path) {
  // A file call ends the path at a NUL, which can hide a ".." from the walk
  // below ("x\..\..\0" climbs where "x", "..", "..\0" would not).
  if (path.find(L'\0') != std::wstring::npos) return false;
  // Only the number of the base's pieces matters, not their text: base D:\logs gives 2, and the
  // path a\..\..\x goes 3, 2, 1, so it fails at the second ..
  const long baseDepth = static_cast<long>(SplitPath(base).size());
  long depth = baseDepth;
  for (const std::wstring& piece : SplitPath(path)) {
    // Empty pieces come from doubled or leading separators; they and . leave the depth unchanged.
    if (piece.empty() || piece == L".") continue;
    depth += piece == L".." ? -1 : 1;
    if (depth < baseDepth) return false;
  }
  return true;
}
