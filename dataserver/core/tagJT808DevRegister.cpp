/*
 * Keeps registration payloads as raw bytes in pooled records and reads plate colour and number
 * back by offset.
 */
#include "dataserver/core/tagJT808DevRegister.h"

#include <cstring>

#include "framework/CProcessPool.h"

namespace {

CProcessPool<tagJT808DevRegister> g_devRegisterPool;

}  // namespace

void tagJT808DevRegister::Assign(const uint8_t* data, size_t size) {
  std::memset(bytes, 0, SIZE);
  // Zeroing first leaves a short payload's tail at 0, and the copy never exceeds 177 bytes.
  if (data != nullptr) std::memcpy(bytes, data, size < SIZE ? size : SIZE);
}

std::string tagJT808DevRegister::GetPlateNumber() const {
  const char* text = reinterpret_cast<const char*>(bytes + PLATE_NUMBER_OFFSET);
  // The 101-byte bound stops a plate without NUL at the record end.
  return std::string(text, strnlen(text, SIZE - PLATE_NUMBER_OFFSET));
}

void CreateJT808DevRegisterPool(uint32_t count) { g_devRegisterPool.Create(count); }

void DestroyJT808DevRegisterPool() { g_devRegisterPool.Destroy(); }

tagJT808DevRegister* AllocJT808DevRegister() { return g_devRegisterPool.Alloc(); }

void FreeJT808DevRegister(tagJT808DevRegister* record) { g_devRegisterPool.Free(record); }
