/*
 * Hands each thread its own iconv descriptor for one conversion. The descriptor is opened on the
 * thread's first Get and stored under a pthread key whose destructor closes it.
 */
#include "platform/IconvConverter.h"

namespace platform {
namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// Run by the thread library when a thread that used the key ends.
void CloseDescriptor(void* descriptor) { iconv_close(static_cast<iconv_t>(descriptor)); }

}  // namespace

IconvConverter::IconvConverter(const char* to, const char* from)
    : to_(to), from_(from), key_(), hasKey_(pthread_key_create(&key_, &CloseDescriptor) == 0) {}

iconv_t IconvConverter::Get() {
  if (!hasKey_) return kNoDescriptor;
  iconv_t descriptor = static_cast<iconv_t>(pthread_getspecific(key_));
  if (descriptor != nullptr) {
    // Calling iconv with null buffers resets a reused descriptor to its initial shift state, so a
    // conversion left half done cannot affect the next.
    iconv(descriptor, nullptr, nullptr, nullptr, nullptr);
    return descriptor;
  }
  descriptor = iconv_open(to_, from_);
  if (descriptor == kNoDescriptor) return kNoDescriptor;
  if (pthread_setspecific(key_, descriptor) != 0) {
    iconv_close(descriptor);
    return kNoDescriptor;
  }
  return descriptor;
}

}  // namespace platform
