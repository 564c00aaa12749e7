/*
 * Implements a reply body that streams either an opened file or a copy of bytes held in pages
 * reserved and committed through the platform layer. The copy's bytes are counted in a
 * memory-budget hold, which Close gives back down to zero. Open opens the file lazily and records
 * whether it failed for want of a descriptor, adding to a process-wide counter that
 * TakeOutOfDescriptorCount reads and resets. Read draws from the file when one is open, else from
 * the memory copy at the current position; Close, also run by the destructor, frees both.
 */
#include "dataserver/httpcmds/CFileResponse.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/Files.h"
#include "platform/PageMemory.h"

namespace {

// Counts opens that failed with EMFILE or ENFILE across every body; atomic because bodies on
// different threads increment it while a reader exchanges it to zero.
std::atomic<uint32_t> g_outOfDescriptors{0};

}  // namespace

CFileResponse::CFileResponse(const unsigned char* bytes, uint32_t size,
                             CReplyMemoryBudget::Hold hold)
    : m_hold(std::move(hold)) {
  // Gives back whatever the hold carries beyond the copy's size first, so a hold taken for more
  // bytes keeps just these; for size 0 nothing stays held and the body is empty but not refused.
  m_hold.ShrinkTo(size);
  if (size == 0) return;
  // Pages of its own, given back to the system when the body is freed,
  // whatever the heap keeps.
  m_bRefused = true;
  // Grows the hold only by the shortfall: with 100 bytes held and 300 needed it asks for 200; a
  // refusal drops the hold entirely.
  if (m_hold.GetBytes() < size && !m_hold.Grow(size - m_hold.GetBytes())) {
    m_hold.ShrinkTo(0);
    return;
  }
  void* pages = platform::ReserveMemory(size);
  if (pages == nullptr || !platform::CommitMemory(pages, size)) {
    platform::ReleaseMemory(pages, size);
    m_hold.ShrinkTo(0);
    return;
  }
  m_pData = static_cast<unsigned char*>(pages);
  std::memcpy(m_pData, bytes, size);
  m_nSize = size;
  m_bRefused = false;
}

CFileResponse::CFileResponse(const std::wstring& path) : m_strPath(path) {}

CFileResponse::~CFileResponse() { Close(); }

std::wstring CFileResponse::GetFileName() { return m_strPath; }

int CFileResponse::Open() {
  if (m_strPath.empty()) return 1;
  if (m_pFile == nullptr) {
    m_pFile = platform::OpenFile(m_strPath, "rb");
    // errno is read right after the failed open: EMFILE is the process limit and ENFILE the system
    // limit, as opposed to a missing file.
    m_bOutOfDescriptors = m_pFile == nullptr && (errno == EMFILE || errno == ENFILE);
    if (m_bOutOfDescriptors) ++g_outOfDescriptors;
  }
  return m_pFile != nullptr ? 1 : 0;
}

int64_t CFileResponse::GetOpenedSize() const {
  struct stat st;
  if (m_pFile == nullptr || ::fstat(::fileno(m_pFile), &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

uint32_t CFileResponse::TakeOutOfDescriptorCount() { return g_outOfDescriptors.exchange(0); }

uint32_t CFileResponse::Read(unsigned char* buffer, uint32_t count) {
  if (m_pFile != nullptr) return static_cast<uint32_t>(std::fread(buffer, 1, count, m_pFile));
  if (m_pData == nullptr) return 0;
  // m_nPosition only advances by what was copied, so it stays within m_nSize and the difference is
  // 0 at the end.
  const uint32_t copied = std::min(count, m_nSize - m_nPosition);
  std::memcpy(buffer, m_pData + m_nPosition, copied);
  m_nPosition += copied;
  return copied;
}

void CFileResponse::Close() {
  if (m_pFile != nullptr) {
    std::fclose(m_pFile);
    m_pFile = nullptr;
  }
  if (m_pData != nullptr) {
    platform::ReleaseMemory(m_pData, m_nSize);
    m_pData = nullptr;
  }
  // The hold goes to zero so the budget counts nothing for this body; a second Close finds nothing
  // to free.
  m_hold.ShrinkTo(0);
  m_nSize = 0;
  m_nPosition = 0;
}
