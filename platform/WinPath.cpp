// The drive map and the Windows-form to native path boundary. The drive map
// is read from ZORV_DRIVES at every call, so tests (and operators) can point
// it elsewhere without restarting anything.
#include "platform/WinPath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <mutex>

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

// Native text of a path part: backslashes become slashes, runs of separators
// collapse into one. "." and ".." stay as they are (the kernel resolves them).
std::string NativePart(const std::wstring& part) {
  std::wstring out;
  out.reserve(part.size());
  for (wchar_t c : part) {
    if (IsSeparator(c)) {
      if (!out.empty() && out.back() == L'/') continue;
      out.push_back(L'/');
    } else {
      out.push_back(c);
    }
  }
  return Utf8FromWide(out);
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
  if (windowsPath.size() >= 2 && windowsPath[1] == L':' && IsDriveLetter(windowsPath[0])) {
    std::string root = DriveRoot(windowsPath[0]);
    std::string rest = NativePart(windowsPath.substr(2));
    if (rest.empty()) return root;
    if (rest[0] != '/') rest.insert(rest.begin(), '/');  // "C:a" is read as "C:\a"
    if (root == "/") return rest;
    return root + rest;
  }
  return NativePart(windowsPath);
}

std::wstring ToWindowsPath(const std::string& nativePath) {
  std::wstring wide = WideFromUtf8(nativePath);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  if (!wide.empty() && wide[0] == L'\\') wide.insert(0, L"Z:");
  return wide;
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

namespace {

// Copies `text` (without terminator) with the GetModuleFileName rules.
template <typename Char>
DWORD CopyModuleName(HMODULE module, const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  if (module != nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  if (text.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  if (!buffer || size == 0) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  if (text.size() >= size) {
    std::memcpy(buffer, text.data(), (size - 1) * sizeof(Char));
    buffer[size - 1] = 0;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
  }
  std::memcpy(buffer, text.data(), text.size() * sizeof(Char));
  buffer[text.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(text.size());
}

}  // namespace

DWORD GetModuleFileNameW(HMODULE module, wchar_t* buffer, DWORD size) {
  std::string native = platform::ModulePathNative();
  std::wstring path = native.empty() ? std::wstring() : platform::ToWindowsPath(native);
  return CopyModuleName<wchar_t>(module, path, buffer, size);
}

DWORD GetModuleFileNameA(HMODULE module, char* buffer, DWORD size) {
  std::string native = platform::ModulePathNative();
  std::string path =
      native.empty() ? std::string() : platform::GbkFromWide(platform::ToWindowsPath(native));
  return CopyModuleName<char>(module, path, buffer, size);
}

namespace platform {

bool IsValidWindowsPath(const std::wstring& windowsPath) {
  size_t start = 0;
  if (windowsPath.size() >= 2 && windowsPath[1] == L':' &&
      ((windowsPath[0] >= L'A' && windowsPath[0] <= L'Z') ||
       (windowsPath[0] >= L'a' && windowsPath[0] <= L'z'))) {
    start = 2;
  }
  for (size_t i = start; i < windowsPath.size(); ++i) {
    const wchar_t c = windowsPath[i];
    if (c < 32 || c == L'<' || c == L'>' || c == L':' || c == L'"' || c == L'|' || c == L'?' ||
        c == L'*') {
      return false;
    }
  }
  return true;
}

}  // namespace platform
