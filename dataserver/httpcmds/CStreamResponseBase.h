// A source of a streamed reply body: named, opened, read in pieces and
// closed by the request transport while it sends the reply. One body
// belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <string>

class CStreamResponseBase {
 public:
  CStreamResponseBase() = default;
  virtual ~CStreamResponseBase() = default;

  CStreamResponseBase(const CStreamResponseBase&) = delete;
  CStreamResponseBase& operator=(const CStreamResponseBase&) = delete;

  // The file the body comes from; empty for a body held in memory.
  virtual std::wstring GetFileName() = 0;
  // 1 when the body can be read, 0 when not.
  virtual int Open() = 0;
  // Copies up to `count` bytes into `buffer`; the number copied, 0 at the end.
  virtual uint32_t Read(unsigned char* buffer, uint32_t count) = 0;
  virtual void Close() = 0;
};
