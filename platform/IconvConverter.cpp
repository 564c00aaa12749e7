#include "platform/IconvConverter.h"

namespace platform {

IconvConverter::~IconvConverter() {
  if (cd_ != reinterpret_cast<iconv_t>(-1)) iconv_close(cd_);
}

iconv_t IconvConverter::Get() {
  if (cd_ == reinterpret_cast<iconv_t>(-1)) {
    cd_ = iconv_open(to_, from_);
  } else {
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  return cd_;
}

}  // namespace platform
