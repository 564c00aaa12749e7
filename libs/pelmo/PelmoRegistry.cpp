/*
 * Maps int handles to shared pools under one mutex, plus a default handle that 0 stands for. Add
 * issues handles and Find resolves them, while Remove and RemoveAll hand the pools back so the
 * caller can stop them outside the lock.
 */
#include "libs/pelmo/PelmoRegistry.h"

#include "libs/pelmo/PelmoPool.h"

#include <climits>

PelmoRegistry& PelmoRegistry::Instance()
{
    // Never destroyed: PELMO_UnInitialize is called from a destructor of the
    // program's global objects, which may run after this library's statics
    // are gone.
    static PelmoRegistry* instance = new PelmoRegistry;
    return *instance;
}

int PelmoRegistry::Add(std::shared_ptr<PelmoPool> pool)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Skips handles still in use and wraps from INT_MAX to 1, so no handle is 0 or negative.
    while (m_pools.count(m_nextHandle) != 0) {
        m_nextHandle = m_nextHandle == INT_MAX ? 1 : m_nextHandle + 1;
    }
    const int handle = m_nextHandle;
    m_nextHandle = m_nextHandle == INT_MAX ? 1 : m_nextHandle + 1;
    m_pools[handle] = std::move(pool);
    return handle;
}

std::shared_ptr<PelmoPool> PelmoRegistry::Find(int handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // With no default set, m_defaultHandle is 0, which no pool has, so Find(0) then gives null.
    auto it = m_pools.find(handle == 0 ? m_defaultHandle : handle);
    return it != m_pools.end() ? it->second : nullptr;
}

bool PelmoRegistry::SetDefault(int handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_pools.count(handle) == 0) {
        return false;
    }
    m_defaultHandle = handle;
    return true;
}

std::shared_ptr<PelmoPool> PelmoRegistry::Remove(int handle)
{
    std::lock_guard<std::mutex> guard(m_lock);
    auto it = m_pools.find(handle);
    if (it == m_pools.end()) {
        return nullptr;
    }
    std::shared_ptr<PelmoPool> pool = std::move(it->second);
    m_pools.erase(it);
    if (m_defaultHandle == handle) {
        m_defaultHandle = 0;
    }
    return pool;
}

std::map<int, std::shared_ptr<PelmoPool>> PelmoRegistry::RemoveAll()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::map<int, std::shared_ptr<PelmoPool>> pools;
    pools.swap(m_pools);
    m_defaultHandle = 0;
    return pools;
}
