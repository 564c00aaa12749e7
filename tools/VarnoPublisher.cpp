// The tools' publishing client over libvarno (see VarnoPublisher.h).
#include "tools/VarnoPublisher.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <filesystem>

namespace {

// Looks up an exported name in the loaded library and casts it to the function pointer type Fn;
// the result is null when the library lacks that name.
template <typename Fn>
Fn Entry(void* module, const char* name) {
  return reinterpret_cast<Fn>(dlsym(module, name));
}

}  // namespace

VarnoPublisher::~VarnoPublisher() { Close(); }

std::string VarnoPublisher::LibraryPath() {
  // VARNO_LIB wins when it is set and not empty; otherwise the library beside the running
  // executable is used, or the bare name when /proc/self/exe cannot be read, which leaves the
  // search to dlopen's usual library path.
  if (const char* path = std::getenv("VARNO_LIB"); path != nullptr && *path != '\0') return path;
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return (error ? std::filesystem::path(VARNO_LIBRARY_NAME)
                : self.parent_path() / VARNO_LIBRARY_NAME)
      .string();
}

bool VarnoPublisher::Connect(const std::string& host, int port, const std::string& password) {
  // Closing first lets Connect run again on the same object without leaking the previous handle or
  // module.
  Close();
  const std::string library = LibraryPath();
  module_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    error_ = "cannot load " + library + ": " + dlerror();
    return false;
  }
  const auto init = Entry<PFN_VARNO_Init>(module_, "VARNO_Init");
  const auto start = Entry<PFN_VARNO_StartEx>(module_, "VARNO_StartEx");
  free_ = Entry<PFN_VARNO_Free>(module_, "VARNO_Free");
  stop_ = Entry<PFN_VARNO_Stop>(module_, "VARNO_Stop");
  publish_ = Entry<PFN_VARNO_PublishBin>(module_, "VARNO_PublishBin");
  // All five entry points are checked before init runs, so Close never calls a null stop_ or
  // free_.
  if (!init || !start || !free_ || !stop_ || !publish_) {
    error_ = library + " lacks a VARNO_ entry point";
    Close();
    return false;
  }
  init();
  // This is set before starting so that a failed start still reaches free_ in Close.
  initialised_ = true;
  if (start(host.c_str(), port, password.c_str(), 0, &handle_) != 0) {
    error_ = "cannot connect to " + host + ":" + std::to_string(port);
    Close();
    return false;
  }
  return true;
}

bool VarnoPublisher::Publish(const std::string& channel, const std::string& message) {
  if (handle_ == nullptr) {
    error_ = "not connected";
    return false;
  }
  // The library takes the length as an int.
  if (message.size() > static_cast<size_t>(INT_MAX)) {
    error_ = "message too long";
    return false;
  }
  if (publish_(handle_, channel.c_str(), message.data(), static_cast<int>(message.size())) != 0) {
    error_ = "PUBLISH on " + channel + " failed";
    return false;
  }
  return true;
}

void VarnoPublisher::Close() {
  // The order is stop, then free, then unload, because the function pointers live in the module
  // and dlclose must come last; the resets make repeated calls harmless.
  if (handle_ != nullptr) stop_(handle_);
  handle_ = nullptr;
  if (initialised_) free_();
  initialised_ = false;
  if (module_ != nullptr) dlclose(module_);
  module_ = nullptr;
}
