// VarnoLibrary: the built libvarno.so, loaded with dlopen by absolute path as
// the programs load it, with its entry points resolved by name. VARNO_Init is
// called on load and VARNO_Free before the library is closed.
#ifndef ZORV_TESTS_LIBS_VARNO_VARNOLIBRARY_H
#define ZORV_TESTS_LIBS_VARNO_VARNOLIBRARY_H

#include <dlfcn.h>

#include "libs/varno/Varno.h"

class VarnoLibrary {
 public:
  VarnoLibrary() : module_(dlopen(VARNO_SO_PATH, RTLD_NOW | RTLD_LOCAL)) {
    if (module_ == nullptr) return;
    Resolve(Init, "VARNO_Init");
    Resolve(Free, "VARNO_Free");
    Resolve(StartEx, "VARNO_StartEx");
    Resolve(Stop, "VARNO_Stop");
    Resolve(HSetBin, "VARNO_HSetBin");
    Resolve(PublishBin, "VARNO_PublishBin");
    Resolve(SubscribeBeginEx, "VARNO_SubscribeBeginEx");
    Resolve(SubscribeEx, "VARNO_SubscribeEx");
    Resolve(SubscribeEnd, "VARNO_SubscribeEnd");
    if (Init != nullptr) Init();
  }
  ~VarnoLibrary() {
    if (Free != nullptr) Free();
    if (module_ != nullptr) dlclose(module_);
  }
  VarnoLibrary(const VarnoLibrary&) = delete;
  VarnoLibrary& operator=(const VarnoLibrary&) = delete;

  // True when the library was loaded and every entry point was found.
  bool IsComplete() const {
    return Init && Free && StartEx && Stop && HSetBin && PublishBin && SubscribeBeginEx && SubscribeEx &&
           SubscribeEnd;
  }

  PFN_VARNO_Init Init = nullptr;
  PFN_VARNO_Free Free = nullptr;
  PFN_VARNO_StartEx StartEx = nullptr;
  PFN_VARNO_Stop Stop = nullptr;
  PFN_VARNO_HSetBin HSetBin = nullptr;
  PFN_VARNO_PublishBin PublishBin = nullptr;
  PFN_VARNO_SubscribeBeginEx SubscribeBeginEx = nullptr;
  PFN_VARNO_SubscribeEx SubscribeEx = nullptr;
  PFN_VARNO_SubscribeEnd SubscribeEnd = nullptr;

 private:
  template <typename Fn>
  void Resolve(Fn& entry, const char* name) {
    entry = reinterpret_cast<Fn>(dlsym(module_, name));
  }

  void* module_;
};

#endif
