// An IStream over one block of virtual memory that grows page by page:
// reading, writing, seeking, sizing and statistics; copy, transactions,
// region locks and clones answer E_NOTIMPL. LoadFile reads a whole file into
// the stream. Only the reference count is thread-safe; every other call
// belongs to one thread at a time.
//
// The memory is reserved in steps of the reservation step and committed in
// whole pages up to SetSize; the length is the logical size of the contents.
// A shrink below the position leaves the position past the length: reads
// there give S_FALSE, and a later write fills the gap between the length and
// the position with zeros.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/WinCom.h"

class xMemoryStream : public IStream {
 public:
  // Reserves (without committing) room for `initialSize` bytes when it is
  // not 0; `reservationStep` rounds every reservation.
  xMemoryStream(uint64_t initialSize, DWORD reservationStep, IUnknown* outer);
  virtual ~xMemoryStream();

  xMemoryStream(const xMemoryStream&) = delete;
  xMemoryStream& operator=(const xMemoryStream&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  // The release that brings the count to 0 deletes the stream.
  ULONG Release() override;
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override;
  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) override;
  // Sets the committed memory; the length changes only when it shrinks below it.
  HRESULT SetSize(ULARGE_INTEGER newSize) override;
  HRESULT CopyTo(IStream* target, ULARGE_INTEGER count, ULARGE_INTEGER* read,
                 ULARGE_INTEGER* written) override;
  HRESULT Commit(DWORD flags) override;
  HRESULT Revert() override;
  HRESULT LockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) override;
  HRESULT UnlockRegion(ULARGE_INTEGER offset, ULARGE_INTEGER count, DWORD lockType) override;
  HRESULT Stat(STATSTG* statistics, DWORD flag) override;
  HRESULT Clone(IStream** stream) override;

  // Replaces the contents with the file's bytes, position 0. False for a
  // missing, unreadable or empty file, for one larger than a 32-bit length
  // can hold, and when the memory cannot be had (nothing is read then).
  bool LoadFile(const std::wstring& path);
  void SetLength(DWORD length);
  void Rewind();
  DWORD GetLength() const;

  const unsigned char* GetBuffer() const { return m_pBase; }
  uint64_t GetPosition() const { return m_nPosition; }
  uint64_t GetCommittedSize() const { return m_nCommittedSize; }
  DWORD GetReservedPages() const { return m_nReservedPages; }

 private:
  HRESULT ResizeCommitted(uint64_t size);
  void FreeMemory();

  std::atomic<LONG> m_nRefCount;
  unsigned char* m_pBase;
  uint64_t m_nPosition;
  uint64_t m_nLength;
  uint64_t m_nCommittedSize;
  DWORD m_nPageSize;
  DWORD m_nReservationStep;
  DWORD m_nCommittedPages;
  IUnknown* m_pOuter;
  DWORD m_nReservedPages;
};
