/*
 * Binds the client library's entry points through one name list, VARNO_ENTRY_NAMES. Load expands
 * it to resolve every entry, and ClearEntries expands it to null every entry, so a name added to
 * the list and to the header is handled by both. The destructor calls Free while the module is
 * still loaded, then unloads the module and clears the entries, so no pointer outlives the module.
 */
#include "framework/xRedisDll.h"

#include <string>

#include "framework/xApplication.h"
#include "platform/SharedLibrary.h"

// The entry names in table order.
#define VARNO_ENTRY_NAMES(X)                                                                \
  X(Init) X(Free) X(Start) X(StartEx) X(Stop) X(SetTimeOut) X(SetStr) X(GetStr) X(SetBin)   \
  X(GetBin) X(HSetBin) X(HGetBin) X(HDeleteKey) X(DeleteKey) X(llen) X(listPushbackBin)     \
  X(lpop) X(PublishBin) X(lrangeBin) X(ltrim) X(SubscribeBegin) X(SubscribeBeginEx)         \
  X(Subscribe) X(SubscribeEx) X(SubscribeEnd) X(GetAConnection) X(ReleseAConnection)        \
  X(RawDoCommand) X(RawDoCommandArgv) X(RawGetReply) X(RawFreeReply) X(RawAppendCommand)    \
  X(RawAppendCommandArgv)

namespace {

// Resolves "VARNO_" + name into the entry; a missing name leaves it null.
template <typename Entry>
void Resolve(HMODULE module, const char* name, Entry& entry) {
  // Exported names carry the VARNO_ prefix; for example, "HSetBin" is looked up as
  // "VARNO_HSetBin".
  const std::string symbol = std::string("VARNO_") + name;
  entry = reinterpret_cast<Entry>(platform::FindLibraryEntry(module, symbol.c_str()));
}

}  // namespace

xRedisDll::xRedisDll() { Load(); }

xRedisDll::~xRedisDll() {
  if (Free != nullptr) Free();
  platform::CloseSharedLibrary(m_hModule);
  m_hModule = nullptr;
  ClearEntries();
}

void xRedisDll::Load() {
  // A Load on an already loaded module does nothing, so Init is not called twice; only a failed
  // open is tried again.
  if (m_hModule != nullptr) return;
  // "Varno.dll" of the Windows build; one attempt, beside the program only.
  const std::wstring path = xApplication().GetModuleDirectory() + L"" VARNO_LIBRARY_NAME;
  m_hModule = platform::OpenSharedLibrary(path);
  if (m_hModule == nullptr) return;

#define ZORV_RESOLVE_ENTRY(name) Resolve(m_hModule, #name, name);
  VARNO_ENTRY_NAMES(ZORV_RESOLVE_ENTRY)
#undef ZORV_RESOLVE_ENTRY

  if (Init != nullptr) Init();
}

void xRedisDll::ClearEntries() {
#define ZORV_CLEAR_ENTRY(name) name = nullptr;
  VARNO_ENTRY_NAMES(ZORV_CLEAR_ENTRY)
#undef ZORV_CLEAR_ENTRY
}
