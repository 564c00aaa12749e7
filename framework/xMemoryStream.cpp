/*
 * Implements IStream over reserved virtual memory. A region is reserved in multiples of
 * m_nReservationStep, and pages within it are committed only as Write, SetSize or LoadFile need
 * them. Growing past the reservation reserves a larger region, copies the committed bytes into it
 * and frees the old one, so m_pBase can move between calls. Position and length are kept apart
 * from the committed size: Read and Seek stay within the length, and Write extends it. The object
 * is reference counted and deletes itself at zero. Interfaces other than IStream are forwarded to
 * the outer object when one is given.
 */
#include "xMemoryStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "FileHelpers.h"
#include "platform/Files.h"
#include "platform/PageMemory.h"
#include "platform/WinTime.h"

namespace {

// `base` moved by `move`, kept between 0 and `limit`.
uint64_t MoveWithin(uint64_t base, int64_t move, uint64_t limit) {
  // Worked cases: base 10 with move -15 gives 0; base 10 with move +5 and limit 12 gives 12.
  uint64_t result;
  if (move < 0) {
    // Subtracting from 0 in unsigned arithmetic gives the magnitude of the move without negating a
    // signed value.
    const uint64_t back = 0 - static_cast<uint64_t>(move);
    result = back > base ? 0 : base - back;
  } else {
    const uint64_t forward = static_cast<uint64_t>(move);
    // The base > limit test keeps limit - base from wrapping around.
    result = base > limit || forward > limit - base ? limit : base + forward;
  }
  return std::min(result, limit);
}

}  // namespace

xMemoryStream::xMemoryStream(uint64_t initialSize, DWORD reservationStep, IUnknown* outer)
    : m_nRefCount(0),
      m_pBase(nullptr),
      m_nPosition(0),
      m_nLength(0),
      m_nCommittedSize(0),
      m_nPageSize(static_cast<DWORD>(platform::PageSize())),
      m_nReservationStep(reservationStep),
      m_nCommittedPages(0),
      m_pOuter(outer),
      m_nReservedPages(0) {
  // A step of 0 would divide by zero below; one page is the smallest step.
  if (m_nReservationStep == 0) m_nReservationStep = m_nPageSize;
  if (initialSize == 0) return;
  // With 4096-byte pages and a 65536-byte step, an initial size of 100000 reserves (1+1)*65536
  // bytes, which is 32 pages. Only the reservation is made here; no page is committed yet.
  const uint64_t step = m_nReservationStep;
  const uint64_t pages = initialSize <= step ? step / m_nPageSize
                                             : (initialSize / step + 1) * step / m_nPageSize;
  if (pages == 0 || pages > 0xFFFFFFFFu) return;
  void* region = platform::ReserveMemory(pages * m_nPageSize);
  // If reservation fails, m_pBase stays null and the first growth reserves a region instead.
  if (region == nullptr) return;
  m_pBase = static_cast<unsigned char*>(region);
  m_nReservedPages = static_cast<DWORD>(pages);
}

xMemoryStream::~xMemoryStream() { FreeMemory(); }

void xMemoryStream::FreeMemory() {
  if (m_pBase == nullptr) return;
  // Unmapping the region gives back its committed pages with it.
  platform::ReleaseMemory(m_pBase, uint64_t{m_nReservedPages} * m_nPageSize);
  // The page counts are left for the caller to set afresh.
  m_pBase = nullptr;
}

HRESULT xMemoryStream::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return STG_E_INVALIDPOINTER;
  *object = nullptr;
  // Only IID_IStream is answered by this object itself.
  if (IsEqualGUID(iid, IID_IStream)) {
    AddRef();
    *object = static_cast<IStream*>(this);
    return S_OK;
  }
  if (m_pOuter != nullptr) return m_pOuter->QueryInterface(iid, object);
  return E_NOINTERFACE;
}

ULONG xMemoryStream::AddRef() { return static_cast<ULONG>(++m_nRefCount); }

ULONG xMemoryStream::Release() {
  // The count starts at 0, so the creator must AddRef once. The object must have been made with
  // new.
  const LONG count = --m_nRefCount;
  if (count == 0) delete this;
  return static_cast<ULONG>(count);
}

HRESULT xMemoryStream::Read(void* buffer, ULONG count, ULONG* read) {
  if (read != nullptr) *read = 0;
  if (buffer == nullptr) return STG_E_INVALIDPOINTER;
  // The position can lie past the length after a shrink. Reading there gives S_FALSE with nothing
  // read.
  const uint64_t available = m_nPosition < m_nLength ? m_nLength - m_nPosition : 0;
  const ULONG copied = static_cast<ULONG>(std::min<uint64_t>(count, available));
  if (copied == 0) return S_FALSE;
  std::memcpy(buffer, m_pBase + m_nPosition, copied);
  m_nPosition += copied;
  if (read != nullptr) *read = copied;
  return S_OK;
}

HRESULT xMemoryStream::Write(const void* buffer, ULONG count, ULONG* written) {
  if (written != nullptr) *written = 0;
  if (buffer == nullptr) return STG_E_INVALIDPOINTER;
  // Pages are committed up to the write's end before any byte is copied.
  const uint64_t end = m_nPosition + count;
  if (end > m_nCommittedSize) {
    const HRESULT result = ResizeCommitted(end);
    if (result != S_OK) return result;
  }
  // After a shrink below the position, the gap holds no contents: zeros.
  if (m_nPosition > m_nLength) std::memset(m_pBase + m_nLength, 0, m_nPosition - m_nLength);
  if (count > 0) std::memcpy(m_pBase + m_nPosition, buffer, count);
  if (written != nullptr) *written = count;
  m_nPosition = end;
  // Writing inside the contents leaves the length as it is; it only ever grows here.
  if (m_nPosition > m_nLength) m_nLength = m_nPosition;
  return S_OK;
}

HRESULT xMemoryStream::Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* newPosition) {
  switch (origin) {
    case STREAM_SEEK_SET:
      // SET clamps to the length, so a seek never leaves the position past the contents.
      m_nPosition = std::min(static_cast<uint64_t>(move.QuadPart), m_nLength);
      break;
    case STREAM_SEEK_CUR:
      m_nPosition = MoveWithin(m_nPosition, move.QuadPart, m_nLength);
      break;
    case STREAM_SEEK_END:
      m_nPosition = MoveWithin(m_nLength, move.QuadPart, m_nLength);
      break;
    default:
      // An unknown origin leaves the position unchanged.
      return STG_E_INVALIDFUNCTION;
  }
  if (newPosition != nullptr) newPosition->QuadPart = m_nPosition;
  return S_OK;
}

HRESULT xMemoryStream::SetSize(ULARGE_INTEGER newSize) { return ResizeCommitted(newSize.QuadPart); }

HRESULT xMemoryStream::ResizeCommitted(uint64_t size) {
  const uint64_t page = m_nPageSize;
  // Rounds up to whole pages, for example 5000 bytes with 4096-byte pages needs 2 pages.
  const uint64_t pagesNeeded = size / page + (size % page != 0 ? 1 : 0);
  if (pagesNeeded == m_nCommittedPages) return S_OK;
  if (pagesNeeded > 0xFFFFFFFFu) return STG_E_MEDIUMFULL;

  if (size > m_nCommittedSize) {
    const uint64_t newCommitted = pagesNeeded * page;
    if (m_nReservedPages < pagesNeeded) {
      const uint64_t step = m_nReservationStep;
      // The new reservation always has at least one step spare. For example, 131072 bytes
      // committed with a 65536-byte step reserves 196608 bytes (48 pages).
      const uint64_t reservePages = (newCommitted / step + 1) * step / page;
      if (reservePages > 0xFFFFFFFFu) return STG_E_MEDIUMFULL;
      void* region = platform::ReserveMemory(reservePages * page);
      if (region == nullptr) return STG_E_MEDIUMFULL;
      // If the commit fails, the new region is released and the old memory and counts stay as they
      // were.
      if (!platform::CommitMemory(region, newCommitted)) {
        platform::ReleaseMemory(region, reservePages * page);
        return STG_E_MEDIUMFULL;
      }
      // Every committed byte moves, not only the length's worth: LoadFile
      // reads into the memory before it sets the length, which may grow it.
      if (m_pBase != nullptr) {
        if (m_nCommittedSize > 0) std::memcpy(region, m_pBase, m_nCommittedSize);
        FreeMemory();
      }
      m_pBase = static_cast<unsigned char*>(region);
      m_nReservedPages = static_cast<DWORD>(reservePages);
    } else if (!platform::CommitMemory(m_pBase, newCommitted)) {
      return STG_E_MEDIUMFULL;
    }
    m_nCommittedPages = static_cast<DWORD>(pagesNeeded);
    m_nCommittedSize = newCommitted;
    return S_OK;
  }

  // Shrinking decommits only the tail pages past the new page count.
  if (!platform::DecommitMemory(m_pBase + pagesNeeded * page,
                                (m_nCommittedPages - pagesNeeded) * page)) {
    return E_FAIL;
  }
  m_nCommittedPages = static_cast<DWORD>(pagesNeeded);
  m_nCommittedSize = pagesNeeded * page;
  // The position is not trimmed; a later Write zero-fills the gap between length and position.
  if (m_nLength > size) m_nLength = size;
  return S_OK;
}

HRESULT xMemoryStream::CopyTo(IStream*, ULARGE_INTEGER, ULARGE_INTEGER*, ULARGE_INTEGER*) {
  // CopyTo, Commit, Revert, the region locks and Clone all return E_NOTIMPL.
  return E_NOTIMPL;
}

HRESULT xMemoryStream::Commit(DWORD) { return E_NOTIMPL; }

HRESULT xMemoryStream::Revert() { return E_NOTIMPL; }

HRESULT xMemoryStream::LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT xMemoryStream::UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) { return E_NOTIMPL; }

HRESULT xMemoryStream::Stat(STATSTG* statistics, DWORD) {
  if (statistics == nullptr) return STG_E_INVALIDPOINTER;
  // The zero fill leaves pwcsName null, so the caller has no name to free. All three times report
  // the moment of the call.
  std::memset(statistics, 0, sizeof(*statistics));
  statistics->type = STGTY_STREAM;
  statistics->cbSize.QuadPart = m_nLength;
  GetSystemTimeAsFileTime(&statistics->mtime);
  statistics->ctime = statistics->mtime;
  statistics->atime = statistics->mtime;
  statistics->grfMode = STGM_SIMPLE;
  statistics->clsid = IID_IStream;
  return S_OK;
}

HRESULT xMemoryStream::Clone(IStream**) { return E_NOTIMPL; }

bool xMemoryStream::LoadFile(const std::wstring& path) {
  if (!FileExistsW(path)) return false;
  FILE* file = platform::OpenFile(path, "rb");
  if (file == nullptr) return false;
  bool loaded = false;
  if (std::fseek(file, 0, SEEK_END) == 0) {
    const long size = std::ftell(file);
    // The length is 32 bits wide: a larger file cannot be held.
    if (size > 0 && static_cast<uint64_t>(size) <= 0xFFFFFFFFu &&
        std::fseek(file, 0, SEEK_SET) == 0 &&
        ResizeCommitted(static_cast<uint64_t>(size)) == S_OK) {
      // The bytes are read straight into committed memory. fread may return fewer bytes than
      // requested.
      const size_t count = std::fread(m_pBase, 1, static_cast<size_t>(size), file);
      // A file whose size is a whole number of pages makes SetLength commit one more page. For
      // example, 8192 bytes grows to 3 pages of 4096.
      SetLength(static_cast<DWORD>(count));
      Rewind();
      // Succeeds only when the length covers every byte read, which fails if SetLength could not
      // commit.
      loaded = m_nLength == count;
    }
  }
  std::fclose(file);
  return loaded;
}

void xMemoryStream::SetLength(DWORD length) {
  if (length >= m_nCommittedSize) {
    // A length equal to the committed size asks for one byte more, so committed memory always
    // exceeds the length.
    const uint64_t size = length == m_nCommittedSize ? uint64_t{length} + 1 : length;
    // Without the memory the length stays, so that it never covers
    // uncommitted bytes.
    if (ResizeCommitted(size) != S_OK) return;
  }
  m_nLength = length;
}

// Only the position moves; the contents and the length stay.
void xMemoryStream::Rewind() { m_nPosition = 0; }

// The 64-bit length is cut to 32 bits.
DWORD xMemoryStream::GetLength() const { return static_cast<DWORD>(m_nLength); }
