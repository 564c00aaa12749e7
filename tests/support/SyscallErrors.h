// Makes system calls of this process fail with a chosen errno from now on,
// through a seccomp filter, to reach errors a test cannot otherwise cause
// (a quota reached needs a file system with quotas, a read error a failing
// disk). A filter cannot be taken back: install it only in a child process,
// e.g. inside a death test.
// x86-64 only (kSupported; the functions are false elsewhere). Header only.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

namespace syscallerrors {

#if defined(__x86_64__)
inline constexpr bool kSupported = true;
#else
inline constexpr bool kSupported = false;
#endif

namespace detail {

// Every later call `nr` whose argument number `arg` (its low half) passes
// `test` against `value` (BPF_JSET: a bit in common; BPF_JEQ: equal) fails
// with `error`; every other call goes through.
inline bool FailCallsWhere(uint32_t nr, uint32_t arg, uint32_t test, uint32_t value, int error) {
#if defined(__x86_64__)
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nr, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
               static_cast<uint32_t>(offsetof(struct seccomp_data, args) + arg * sizeof(uint64_t))),
      BPF_JUMP(static_cast<uint16_t>(BPF_JMP | test | BPF_K), value, 0, 1),
      BPF_STMT(BPF_RET | BPF_K,
               SECCOMP_RET_ERRNO | (static_cast<uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])),
                               filter};
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
  (void)nr, (void)arg, (void)test, (void)value, (void)error;
  return false;
#endif
}

}  // namespace detail

// Every later openat whose flags have a bit of `flags` set (e.g. O_EXCL)
// fails with `error`; every other call goes through.
inline bool FailOpensWithFlags(uint32_t flags, int error) {
#if defined(__x86_64__)
  return detail::FailCallsWhere(__NR_openat, 2, BPF_JSET, flags, error);
#else
  (void)flags, (void)error;
  return false;
#endif
}

// Every later read(2) of the descriptor `fd` fails with `error` (e.g. EIO,
// as a failing disk gives it); every other call goes through.
inline bool FailReadsOfDescriptor(int fd, int error) {
#if defined(__x86_64__)
  return detail::FailCallsWhere(__NR_read, 0, BPF_JEQ, static_cast<uint32_t>(fd), error);
#else
  (void)fd, (void)error;
  return false;
#endif
}

}  // namespace syscallerrors
