// A small narrow string with printf-style formatting. GetBuffer points at the
// internal text after every operation. Not thread-safe; one owner at a time.
#pragma once

#include <string>

class CStringSTL {
 public:
  // A null pointer gives an empty text.
  explicit CStringSTL(const char* text = nullptr);
  CStringSTL(const CStringSTL& other);
  CStringSTL& operator=(const CStringSTL& other);
  virtual ~CStringSTL();

  const char* GetBuffer() const { return m_pBuffer; }

  // Formats into the text and returns the formatter's result: the length, or
  // 0 or less (the text then keeps its old value). A null format gives -1.
  int Format(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Empties the text and gives its storage back.
  void SyncBuffer();

 private:
  void Refresh() { m_pBuffer = m_strText.c_str(); }

  const char* m_pBuffer;
  std::string m_strText;
};
