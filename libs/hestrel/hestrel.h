// hestrel: the watchdog library that both programs link against.
//
// A process registers itself (WATCHDOG_OpenFeedDog) and its threads
// (WATCHDOG_AddThrdDogEx); each thread feeds its dog regularly and may set a
// step code that tells where it is. A monitor thread, running from
// WATCHDOG_OpenFeedDog until WATCHDOG_CloseFeedDog or WATCHDOG_UnInitialize,
// reports a thread dog that has not been fed for the hung limit (60 seconds,
// or the whole seconds in the environment variable HESTREL_HUNG_SECONDS when
// the monitor starts) once, as a warning under the registered name (journal,
// else syslog); the dog is reported again only after it was fed and then hung
// again. A feed is also
// passed on to the systemd watchdog (WATCHDOG=1) when the unit has one.
//
// Every function may be called from any thread and returns 0 when it was
// done, non-zero otherwise (unknown id, missing argument).
//
// Call record: when the environment variable HESTREL_RECORD names a file,
// every call appends one line to it, in call order; texts are written as
// given ("(null)" for a null pointer), numbers in decimal:
//   WATCHDOG_Initialize
//   WATCHDOG_UnInitialize
//   WATCHDOG_OpenFeedDog <name> <f0> <f4> <f8> <f12> <f16> <f20>
//       the six fields of the 24-byte record, named by offset: u16 at 0,
//       u32 at 4, u32 at 8, u16 at 12, u32 at 16, u32 at 20, little-endian
//       (the padding is not written); "null" in their place for a null record
//   WATCHDOG_CloseFeedDog
//   WATCHDOG_SetRunInfo <info>
//   WATCHDOG_AddThrdDogEx <id written> <source> <line>   (id 0: nothing written)
//   WATCHDOG_SetThrdDogStep <id> <step>
//   WATCHDOG_FeedThrdDog <id>
//   WATCHDOG_DelThrdDog <id>
// and each report of the monitor as
//   HUNG <id> <source> <line> <step> <whole seconds since the last feed>
#ifndef HESTREL_HESTREL_H
#define HESTREL_HESTREL_H

#define HESTREL_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Size of the information record passed to WATCHDOG_OpenFeedDog.
enum { HESTREL_INFO_RECORD_SIZE = 24 };

HESTREL_API int WATCHDOG_Initialize(void);
// Stops the monitor and forgets the process and every thread dog.
HESTREL_API int WATCHDOG_UnInitialize(void);
// Registers the process under name (record: 24 bytes or null) and starts the
// monitor; a second call renames the registration.
HESTREL_API int WATCHDOG_OpenFeedDog(const char* name, void* record);
// Stops the monitor (it returns at once) and ends the process registration.
HESTREL_API int WATCHDOG_CloseFeedDog(void);
HESTREL_API int WATCHDOG_SetRunInfo(int info);
// Registers a thread dog, fed from now on, and writes its id (never 0) to *id.
HESTREL_API int WATCHDOG_AddThrdDogEx(int* id, const char* source, int line);
HESTREL_API int WATCHDOG_SetThrdDogStep(int id, int step);
HESTREL_API int WATCHDOG_FeedThrdDog(int id);
HESTREL_API int WATCHDOG_DelThrdDog(int id);

#ifdef __cplusplus
}
#endif

#endif
