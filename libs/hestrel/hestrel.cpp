// The exported entry points of libhestrel.so; each forwards to the one
// Watchdog of the process.
#include "libs/hestrel/hestrel.h"

#include "libs/hestrel/Watchdog.h"

// Each entry point forwards to the one Watchdog and passes on its result code unchanged.
int WATCHDOG_Initialize(void)
{
    return Watchdog::Instance().Initialize();
}

int WATCHDOG_UnInitialize(void)
{
    return Watchdog::Instance().UnInitialize();
}

// The library only reads the record: its 24 bytes are decoded for the call record and are not
// kept.
int WATCHDOG_OpenFeedDog(const char* name, void* record)
{
    return Watchdog::Instance().OpenFeedDog(name, record);
}

int WATCHDOG_CloseFeedDog(void)
{
    return Watchdog::Instance().CloseFeedDog();
}

int WATCHDOG_SetRunInfo(int info)
{
    return Watchdog::Instance().SetRunInfo(info);
}

// Returns 1 when id is null, otherwise 0 with the new dog's id written to *id.
int WATCHDOG_AddThrdDogEx(int* id, const char* source, int line)
{
    return Watchdog::Instance().AddThrdDog(id, source, line);
}

int WATCHDOG_SetThrdDogStep(int id, int step)
{
    return Watchdog::Instance().SetThrdDogStep(id, step);
}

int WATCHDOG_FeedThrdDog(int id)
{
    return Watchdog::Instance().FeedThrdDog(id);
}

int WATCHDOG_DelThrdDog(int id)
{
    return Watchdog::Instance().DelThrdDog(id);
}
