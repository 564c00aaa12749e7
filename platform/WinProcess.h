// Process privileges. The Windows debug privilege (SeDebugPrivilege) lets a
// process open and inspect any other process; its Linux counterpart is the
// capability CAP_SYS_PTRACE, which root holds. Reading it never fails
// visibly: an unreadable capability set counts as not held. Thread-safe.
#pragma once

namespace platform {

// True when the process holds CAP_SYS_PTRACE in its effective set, which
// stands for the debug privilege being enabled; false otherwise (also when
// the capability set cannot be read). Nothing is changed.
bool EnableDebugPrivilege();

}  // namespace platform
