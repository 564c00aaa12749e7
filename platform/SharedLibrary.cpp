/*
 * Wraps dlopen, dlsym and dlclose: the Windows-form path is first made native, and a path that
 * cannot be converted, a null handle or a null name gives null or does nothing.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include "platform/WinPath.h"

namespace platform {

HMODULE OpenSharedLibrary(const std::wstring& path) {
  const std::string native = ToNativePath(path);
  return native.empty() ? nullptr : ::dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
}

FARPROC FindLibraryEntry(HMODULE library, const char* name) {
  if (library == nullptr || name == nullptr) return nullptr;
  return reinterpret_cast<FARPROC>(::dlsym(library, name));
}

void CloseSharedLibrary(HMODULE library) {
  if (library != nullptr) ::dlclose(library);
}

}  // namespace platform
