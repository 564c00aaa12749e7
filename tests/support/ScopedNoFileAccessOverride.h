// Takes from the calling thread, while it lives, the power to open files
// whatever their permission bits (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so
// that a test running as root meets a file it may not read as any other user
// would. Capabilities belong to one thread on Linux, and a thread started
// meanwhile keeps the reduced set for good: start the code under test inside
// the scope. Without those powers (not root) nothing changes. Header only.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

class ScopedNoFileAccessOverride {
 public:
  ScopedNoFileAccessOverride() { dropped_ = Change(false); }
  ~ScopedNoFileAccessOverride() {
    if (dropped_) Change(true);
  }
  ScopedNoFileAccessOverride(const ScopedNoFileAccessOverride&) = delete;
  ScopedNoFileAccessOverride& operator=(const ScopedNoFileAccessOverride&) = delete;

  // False when the capabilities could not be read or set.
  bool Dropped() const { return dropped_; }

 private:
  // Clears (or sets again, from the permitted set) both in the effective set.
  static bool Change(bool raise) {
    __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};  // 0: this thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
      __user_cap_data_struct& word = data[CAP_TO_INDEX(capability)];
      word.effective &= ~CAP_TO_MASK(capability);
      if (raise) word.effective |= word.permitted & CAP_TO_MASK(capability);
    }
    return syscall(SYS_capset, &header, data) == 0;
  }

  bool dropped_ = false;
};
