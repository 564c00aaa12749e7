/*
 * Keeps the text in a std::string and re-points m_pBuffer at its c_str after every change, so
 * GetBuffer never points at released storage. Format measures the result first, then writes it on
 * the stack or the heap.
 */
#include "framework/CStringSTL.h"

#include <cstdarg>
#include <cstdio>
#include <memory>

namespace {

// Texts of up to this many characters (terminator included) use the stack.
constexpr int kStackChars = 255;

}  // namespace

CStringSTL::CStringSTL(const char* text) : m_pBuffer(nullptr), m_strText(text ? text : "") {
  Refresh();
}

// Refresh points the copy at its own string, not at the other object's storage.
CStringSTL::CStringSTL(const CStringSTL& other) : m_pBuffer(nullptr), m_strText(other.m_strText) {
  Refresh();
}

CStringSTL& CStringSTL::operator=(const CStringSTL& other) {
  m_strText = other.m_strText;
  Refresh();
  return *this;
}

CStringSTL::~CStringSTL() { SyncBuffer(); }

int CStringSTL::Format(const char* format, ...) {
  if (format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  va_list measure;
  va_copy(measure, args);
  // Measures with a copy, because vsnprintf consumes the list and `args` is needed again for the
  // write.
  const int n = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  int r = n;
  // n + 1 ≤ 255 fits the 256-char stack buffer. A 300-character result goes to a heap buffer of
  // 302.
  if (n >= 0 && n + 1 <= kStackChars) {
    char buffer[kStackChars + 1];
    r = std::vsnprintf(buffer, sizeof(buffer), format, args);
    // A zero-length result keeps the old text: Format("%s", "") returns 0 and changes nothing.
    if (r > 0) m_strText.assign(buffer, static_cast<size_t>(r));
  } else if (n >= 0) {
    const size_t size = static_cast<size_t>(n) + 2;
    std::unique_ptr<char[]> heap(new char[size]);
    r = std::vsnprintf(heap.get(), size, format, args);
    if (r > 0) m_strText.assign(heap.get(), static_cast<size_t>(r));
  }
  va_end(args);
  Refresh();
  return r;
}

void CStringSTL::SyncBuffer() {
  // Swapping with an empty temporary frees the capacity, which clear() would keep.
  std::string().swap(m_strText);
  Refresh();
}
