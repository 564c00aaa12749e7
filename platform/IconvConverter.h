// One iconv conversion, with a descriptor of its own for every thread (an
// iconv descriptor keeps state and must not be shared between threads). The
// descriptors hang on a thread-specific key: a thread's descriptor is closed
// when the thread ends, and the main thread's stays open until the process is
// gone, so texts are still converted while global objects are destroyed
// (after every thread_local object of the main thread). Create one object per
// direction and never destroy it. Thread-safe.
#pragma once

#include <pthread.h>
#include <iconv.h>

namespace platform {

class IconvConverter {
 public:
  IconvConverter(const char* to, const char* from);
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;

  // The calling thread's descriptor in its initial shift state, or
  // (iconv_t)-1 when the conversion is not available.
  iconv_t Get();

 private:
  const char* to_;
  const char* from_;
  pthread_key_t key_;
  bool hasKey_;
};

}  // namespace platform
