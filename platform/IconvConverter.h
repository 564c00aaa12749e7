// One iconv conversion descriptor, opened on first use. An iconv descriptor
// keeps state and must not be shared between threads, so each thread keeps
// its own IconvConverter (thread_local) for each direction.
#pragma once

#include <iconv.h>

namespace platform {

class IconvConverter {
 public:
  IconvConverter(const char* to, const char* from) : to_(to), from_(from) {}
  ~IconvConverter();
  IconvConverter(const IconvConverter&) = delete;
  IconvConverter& operator=(const IconvConverter&) = delete;

  // The descriptor in its initial shift state, or (iconv_t)-1 when the
  // conversion is not available.
  iconv_t Get();

 private:
  const char* to_;
  const char* from_;
  iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
};

}  // namespace platform
