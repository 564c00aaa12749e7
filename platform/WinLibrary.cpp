// dlopen-backed stand-ins for the Win32 library loader.
#include "platform/WinLibrary.h"

#include <dlfcn.h>

#include <string>

#include "platform/WinPath.h"

HMODULE LoadLibraryW(const wchar_t* fileName) {
  if (fileName == nullptr || *fileName == L'\0') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string native = platform::ToNativePath(fileName);
  // RTLD_NOW resolves every symbol at load, so an unresolved one fails here, not at first call;
  // RTLD_LOCAL keeps the library's symbols out of later lookups by other libraries.
  void* handle = dlopen(native.c_str(), RTLD_NOW | RTLD_LOCAL);
  // Every dlopen failure, not only a missing file, reports ERROR_MOD_NOT_FOUND.
  if (handle == nullptr) SetLastError(ERROR_MOD_NOT_FOUND);
  return handle;
}

FARPROC GetProcAddress(HMODULE module, const char* procName) {
  if (module == nullptr || procName == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  void* symbol = dlsym(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  // A null module and a failed dlclose both give ERROR_INVALID_HANDLE.
  if (module == nullptr || dlclose(module) != 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}
