// The drive map and the Windows-form to native path boundary. The drive map
// is read from ZORV_DRIVES at every call, so tests (and operators) can point
// it elsewhere without restarting anything.
#include "platform/WinPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cwctype>
#include <mutex>
#include <vector>

#include "platform/TextConvert.h"

namespace platform {
namespace {

std::mutex gModuleMutex;

// Made on first use and never destroyed: the module path is read while the
// programs' global objects are constructed and destroyed, possibly before or
// after this file's own globals would be.
std::string& ModuleOverride() {
  static auto* path = new std::string();
  return *path;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z'); }

// The pieces of `path` with "." dropped and ".." taking the previous piece
// away. Above the start, ".." is dropped when the path is rooted and kept
// when it is relative (the working directory's parent is meant then).
std::vector<std::wstring> ResolvePieces(const std::wstring& path, bool rooted) {
  std::vector<std::wstring> pieces;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSeparator(path[end])) ++end;
    const std::wstring piece = path.substr(start, end - start);
    if (piece == L"..") {
      if (!pieces.empty() && pieces.back() != L"..") {
        pieces.pop_back();
      } else if (!rooted) {
        pieces.push_back(piece);
      }
    } else if (!piece.empty() && piece != L".") {
      pieces.push_back(piece);
    }
    start = end + 1;
  }
  return pieces;
}

std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directory that holds the drive roots (no trailing slash).
std::string DrivesBase() {
  const char* drives = std::getenv("ZORV_DRIVES");
  if (drives && drives[0] != '\0') return StripTrailingSlashes(drives);
  std::string root = PlatformRoot();
  return (root == "/" ? std::string() : root) + "/drives";
}

std::string DriveRootIn(const std::string& base, char lower) {
  if (lower == 'z') return "/";
  return (base == "/" ? std::string() : base) + "/" + lower;
}

}  // namespace

std::string ToNativePath(const std::wstring& windowsPath) {
  // A C-string file call sees the text up to its first NUL, and so do we.
  const std::wstring path = windowsPath.substr(0, windowsPath.find(L'\0'));
  if (path.empty()) return std::string();
  std::string root;  // native root of an absolute path, without a trailing slash
  std::wstring rest = path;
  bool rooted = false;
  if (path.size() >= 2 && path[1] == L':' && IsDriveLetter(path[0])) {
    root = DriveRoot(path[0]);
    if (root == "/") root.clear();
    rest = path.substr(2);
    rooted = true;  // "C:a" is read as "C:\a"
  } else if (IsSeparator(path[0])) {
    rooted = true;
  }
  const std::vector<std::wstring> pieces = ResolvePieces(rest, rooted);
  std::wstring joined;
  for (const std::wstring& piece : pieces) {
    if (!joined.empty() || rooted) joined += L'/';
    joined += piece;
  }
  const bool trailing = !rest.empty() && IsSeparator(rest.back());
  if (trailing && (!joined.empty() || rooted)) joined += L'/';
  std::string native = root + Utf8FromWide(joined);
  if (native.empty()) native = rooted ? "/" : ".";
  return native;
}

std::wstring ToWindowsPath(const std::string& nativePath) {
  std::wstring wide = WideFromUtf8(nativePath);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (!wide.empty() && wide[0] == L'\\') wide.insert(0, L"Z:");
  return wide;
}

bool IsValidWindowsPath(const std::wstring& windowsPath) {
  size_t start = 0;
  if (windowsPath.size() >= 2 && windowsPath[1] == L':' && IsDriveLetter(windowsPath[0])) start = 2;
  for (size_t i = start; i < windowsPath.size(); ++i) {
    const wchar_t c = windowsPath[i];
    if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' ||
        c == L'*') {
      return false;
    }
  }
  return true;
}

std::string DriveRoot(wchar_t letter) {
  if (!IsDriveLetter(letter)) return std::string();
  char lower = static_cast<char>(std::towlower(letter));
  return DriveRootIn(lower == 'z' ? std::string() : DrivesBase(), lower);
}

std::string NativeParent(const std::string& nativePath) {
  const std::string p = StripTrailingSlashes(nativePath);
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool DriveExists(wchar_t letter) {
  std::string root = DriveRoot(letter);
  if (root.empty()) return false;
  struct stat st;
  return ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsDriveRoot(const std::string& nativePath) {
  if (nativePath.empty()) return false;
  std::string path = StripTrailingSlashes(nativePath);
  if (path == "/") return true;
  const std::string base = DrivesBase();
  struct stat target;
  bool exists = ::stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
  // By name (a missing drive too), or as the same directory reached
  // another way (a symbolic link, "/." ...).
  for (char lower = 'a'; lower <= 'z'; ++lower) {
    std::string root = DriveRootIn(base, lower);
    if (root == path) return true;
    struct stat st;
    if (exists && ::stat(root.c_str(), &st) == 0 && st.st_dev == target.st_dev &&
        st.st_ino == target.st_ino)
      return true;
  }
  return false;
}

std::string ModulePathNative() {
  {
    std::lock_guard<std::mutex> lock(gModuleMutex);
    if (!ModuleOverride().empty()) return ModuleOverride();
  }
  // The program's own path does not change while it runs. Never destroyed,
  // so that it can be read while global objects are destroyed too.
  static const std::string* const exe = [] {
    char buffer[4096];
    ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    return new std::string(length > 0 ? std::string(buffer, static_cast<size_t>(length))
                                      : std::string());
  }();
  return *exe;
}

std::wstring ModulePath() {
  const std::string native = ModulePathNative();
  return native.empty() ? std::wstring() : ToWindowsPath(native);
}

std::string PlatformRoot() {
  std::string module = ModulePathNative();
  if (module.empty()) return ".";
  return NativeParent(NativeParent(module));
}

void SetModulePathForTests(const std::string& nativeExePath) {
  std::lock_guard<std::mutex> lock(gModuleMutex);
  ModuleOverride() = nativeExePath;
}

}  // namespace platform
