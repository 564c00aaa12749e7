// Gives a class one process-wide instance, reached through GetInstance.
// The program defines the instance as a global object, so the order of
// construction of the globals stays the program's to choose; the instance
// registers itself when constructed and unregisters when destroyed (the
// newest instance wins). Before one exists (or in a test that defines none),
// GetInstance falls back to a default-constructed instance of its own, so
// callers never get null. The fallback does not register itself: threads
// that ask for it at once wait on its construction and never see it half
// made.
#pragma once

#include <atomic>

template <typename T>
class xSingleInstance {
 public:
  static T* GetInstance() {
    if (xSingleInstance* instance = s_pInstance.load(std::memory_order_acquire))
      return static_cast<T*>(instance);
    return Fallback();
  }

 protected:
  xSingleInstance() {
    if (!t_bMakingFallback) s_pInstance.store(this, std::memory_order_release);
  }
  ~xSingleInstance() {
    xSingleInstance* self = this;
    s_pInstance.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  }

 private:
  static T* Fallback() {
    static T* const fallback = [] {
      t_bMakingFallback = true;
      static T made;
      t_bMakingFallback = false;
      return &made;
    }();
    return fallback;
  }

  static inline std::atomic<xSingleInstance*> s_pInstance{nullptr};
  static inline thread_local bool t_bMakingFallback = false;
};
