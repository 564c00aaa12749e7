// Gives a class one process-wide instance, reached through GetInstance.
// The program defines the instance as a global object, so the order of
// construction of the globals stays the program's to choose; the instance
// registers itself when constructed and unregisters when destroyed (the
// newest instance wins). Before one exists (or in a test that defines none),
// GetInstance falls back to a default-constructed instance of its own, so
// callers never get null.
#pragma once

template <typename T>
class xSingleInstance {
 public:
  static T* GetInstance() {
    if (s_pInstance == nullptr) {
      static T fallback;
      if (s_pInstance == nullptr) return &fallback;
    }
    return static_cast<T*>(s_pInstance);
  }

 protected:
  xSingleInstance() { s_pInstance = this; }
  ~xSingleInstance() {
    if (s_pInstance == this) s_pInstance = nullptr;
  }

 private:
  static inline xSingleInstance* s_pInstance = nullptr;
};
