// Root of the framework's classes: a virtual destructor and one 32-bit field
// that is 0 after default construction and copied with the object.
#pragma once

#include <cstdint>

class xObject {
 public:
  xObject() = default;
  xObject(const xObject& other) = default;
  xObject& operator=(const xObject& other) = default;
  virtual ~xObject() = default;

 protected:
  int32_t m_nTag = 0;
};
