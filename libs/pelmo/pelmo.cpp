// The exported entry points of libpelmo.so.
#include "libs/pelmo/pelmo.h"

#include "libs/pelmo/PelmoPool.h"
#include "libs/pelmo/PelmoRegistry.h"

#include <mysql.h>

namespace {

bool IsFilled(const char* text)
{
    return text != nullptr && *text != '\0';
}

}  // namespace

int PELMO_Initialize(int flag)
{
    // The client library initialises itself once per process; calling it
    // here only does so before any thread uses it.
    return mysql_library_init(0, nullptr, nullptr) == 0 ? 0 : 1;
}

int PELMO_UnInitialize(void)
{
    // The client library itself stays initialised: it cannot be initialised
    // a second time in the same process.
    for (auto& [handle, pool] : PelmoRegistry::Instance().RemoveAll()) {
        pool->StopWork();
    }
    return 0;
}

int PELMO_OpenPelmo(const char* address, const char* database, const char* user, const char* password,
                    int port, int flag)
{
    if (!IsFilled(address) || !IsFilled(database) || !IsFilled(user) || password == nullptr || port < 1 ||
        port > 65535) {
        return 0;
    }
    return PelmoRegistry::Instance().Add(std::make_shared<PelmoPool>(address, database, user, password, port));
}

int PELMO_StartWork(int handle, int minConnections, int maxConnections, int step)
{
    std::shared_ptr<PelmoPool> pool = handle != 0 ? PelmoRegistry::Instance().Find(handle) : nullptr;
    return pool != nullptr ? pool->StartWork(minConnections, maxConnections) : -1;
}

int PELMO_SetDefaultPelmo(int handle)
{
    return handle != 0 && PelmoRegistry::Instance().SetDefault(handle) ? 0 : -1;
}

int PELMO_StopWork(int handle)
{
    std::shared_ptr<PelmoPool> pool = handle != 0 ? PelmoRegistry::Instance().Find(handle) : nullptr;
    if (pool == nullptr) {
        return -1;
    }
    pool->StopWork();
    return 0;
}

int PELMO_ClosePelmo(int handle)
{
    std::shared_ptr<PelmoPool> pool = PelmoRegistry::Instance().Remove(handle);
    if (pool == nullptr) {
        return -1;
    }
    pool->StopWork();
    return 0;
}
