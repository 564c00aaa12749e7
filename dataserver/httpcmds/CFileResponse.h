// A reply body read from a file (file mode) or from a copy of bytes held in
// memory (memory mode, an empty path), in pages of its own counted against
// CReplyMemoryBudget (for its client's address) until the body is closed.
// One body belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "dataserver/httpcmds/CReplyMemoryBudget.h"
#include "dataserver/httpcmds/CStreamResponseBase.h"

class CFileResponse : public CStreamResponseBase {
 public:
  // Memory mode over a copy of the bytes, counted in `hold` (which may hold
  // them already, or more: what it holds beyond them is given back); when
  // the copy cannot be had (the budget is spent, or no memory) the body is
  // empty and refused.
  CFileResponse(const unsigned char* bytes, uint32_t size,
                CReplyMemoryBudget::Hold hold = CReplyMemoryBudget::Hold());
  // File mode over the file at the (Windows-form) path.
  explicit CFileResponse(const std::wstring& path);
  ~CFileResponse() override;

  std::wstring GetFileName() override;
  // Memory mode: 1 at once. File mode: 1 when the file opened for reading.
  int Open() override;
  // File mode, after an Open that failed: true when it failed for want of a
  // descriptor (EMFILE, ENFILE) rather than for want of the file.
  bool IsOutOfDescriptors() const { return m_bOutOfDescriptors; }
  // File mode: the size of the opened file from its descriptor; -1 when no
  // file is open.
  int64_t GetOpenedSize() const;
  // Opens that failed for want of a descriptor, in every body, since the
  // last call.
  static uint32_t TakeOutOfDescriptorCount();
  uint32_t Read(unsigned char* buffer, uint32_t count) override;
  // Closes the file and frees the memory copy.
  void Close() override;

  // Bytes of the memory copy.
  uint32_t GetSize() const { return m_nSize; }
  // True when a memory copy could not be had.
  bool IsRefused() const { return m_bRefused; }

 private:
  FILE* m_pFile = nullptr;
  std::wstring m_strPath;
  unsigned char* m_pData = nullptr;
  uint32_t m_nSize = 0;
  CReplyMemoryBudget::Hold m_hold;
  bool m_bRefused = false;
  uint32_t m_nPosition = 0;
  bool m_bOutOfDescriptors = false;
};
