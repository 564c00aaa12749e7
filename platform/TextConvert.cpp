// UTF-8 is converted by hand (it is simple and needs no state); GBK goes
// through iconv with one descriptor per thread and direction, because an
// iconv descriptor keeps state and must not be shared between threads.
#include "platform/TextConvert.h"

#include <iconv.h>
#include <pthread.h>

#include <cerrno>
#include <cstdint>

namespace platform {
namespace {

const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

// One conversion direction. The descriptors hang on a thread-specific key: a
// thread's descriptor is closed when the thread ends, and the main thread's
// stays open until the process is gone, so texts are still converted while
// global objects are destroyed (after every thread_local object of the main
// thread). One object per direction, never destroyed.
class IconvConverter {
 public:
  IconvConverter(const char* to, const char* from)
      : to_(to), from_(from), hasKey_(pthread_key_create(&key_, &Close) == 0) {}

  // The calling thread's descriptor in its initial shift state, or
  // kNoDescriptor when the conversion is not available.
  iconv_t Get() {
    if (!hasKey_) return kNoDescriptor;
    iconv_t descriptor = static_cast<iconv_t>(pthread_getspecific(key_));
    if (descriptor != nullptr) {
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

 private:
  static void Close(void* descriptor) { iconv_close(static_cast<iconv_t>(descriptor)); }

  const char* to_;
  const char* from_;
  pthread_key_t key_{};
  bool hasKey_;
};

constexpr wchar_t kReplacement = 0xFFFD;

// Length of the well-formed prefix of a UTF-8 sequence starting at `p`
// (at most `left` bytes), and its code point. Returns 0 when the first byte
// cannot start a sequence; for a broken sequence, returns the length of the
// maximal invalid prefix with *valid false.
size_t DecodeUtf8(const unsigned char* p, size_t left, uint32_t* codePoint, bool* valid) {
  unsigned char b = p[0];
  *valid = false;
  if (b < 0x80) {
    *codePoint = b;
    *valid = true;
    return 1;
  }
  size_t need;
  uint32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
    cp = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    cp = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    cp = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= left) return i;
    unsigned char c = p[i];
    unsigned char min = (i == 1) ? lo : 0x80;
    unsigned char max = (i == 1) ? hi : 0xBF;
    if (c < min || c > max) return i;
    cp = (cp << 6) | (c & 0x3F);
  }
  *codePoint = cp;
  *valid = true;
  return i;
}

// CP936 is the Windows form of GBK (0x80 is the euro sign).
constexpr const char* kGbkName = "CP936";

}  // namespace

std::wstring WideFromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    uint32_t cp = 0;
    bool valid = false;
    size_t used = DecodeUtf8(p, left, &cp, &valid);
    out.push_back(valid ? static_cast<wchar_t>(cp) : kReplacement);
    p += used;
    left -= used;
  }
  return out;
}

std::string Utf8FromWide(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (wchar_t wc : text) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

bool IsValidUtf8(const std::string& text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t left = text.size();
  while (left > 0) {
    uint32_t cp = 0;
    bool valid = false;
    size_t used = DecodeUtf8(p, left, &cp, &valid);
    if (!valid) return false;
    p += used;
    left -= used;
  }
  return true;
}

std::wstring WideFromGbk(const std::string& text) {
  static IconvConverter* const converter = new IconvConverter("WCHAR_T", kGbkName);
  std::wstring out;
  iconv_t cd = converter->Get();
  if (cd == kNoDescriptor) {
    // No GBK converter: keep ASCII, replace the rest.
    for (unsigned char c : text) out.push_back(c < 0x80 ? c : L'?');
    return out;
  }
  char* in = const_cast<char*>(text.data());
  size_t inLeft = text.size();
  wchar_t buffer[256];
  while (inLeft > 0) {
    char* outPtr = reinterpret_cast<char*>(buffer);
    size_t outLeft = sizeof(buffer);
    size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - reinterpret_cast<char*>(buffer)) / sizeof(wchar_t));
    if (result != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // An invalid byte (EILSEQ) or a lead byte cut off at the end (EINVAL):
    // replace one byte and go on with the next.
    out.push_back(L'?');
    ++in;
    --inLeft;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

std::string GbkFromWide(const std::wstring& text) {
  static IconvConverter* const converter = new IconvConverter(kGbkName, "WCHAR_T");
  std::string out;
  iconv_t cd = converter->Get();
  if (cd == kNoDescriptor) {
    for (wchar_t wc : text) out.push_back(static_cast<uint32_t>(wc) < 0x80 ? static_cast<char>(wc) : '?');
    return out;
  }
  char* in = reinterpret_cast<char*>(const_cast<wchar_t*>(text.data()));
  size_t inLeft = text.size() * sizeof(wchar_t);
  char buffer[512];
  while (inLeft > 0) {
    char* outPtr = buffer;
    size_t outLeft = sizeof(buffer);
    size_t result = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
    out.append(buffer, static_cast<size_t>(outPtr - buffer));
    if (result != static_cast<size_t>(-1)) continue;
    if (errno == E2BIG) continue;
    // A character GBK cannot hold: '?' stands in for it.
    out.push_back('?');
    size_t skip = inLeft < sizeof(wchar_t) ? inLeft : sizeof(wchar_t);
    in += skip;
    inLeft -= skip;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  return out;
}

}  // namespace platform
