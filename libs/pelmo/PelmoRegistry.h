// PelmoRegistry: the process's pools by handle, and the default pool.
// Thread-safe; one instance per process (Instance()).
#ifndef PELMO_PELMOREGISTRY_H
#define PELMO_PELMOREGISTRY_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

class PelmoPool;

class PelmoRegistry {
public:
    static PelmoRegistry& Instance();

    // The new pool's handle (never 0).
    int Add(std::shared_ptr<PelmoPool> pool);
    // The pool of handle, the default pool for 0; null when there is none.
    std::shared_ptr<PelmoPool> Find(int handle);
    bool SetDefault(int handle);
    // Takes the pool out of the registry (and out of the default); null when unknown.
    std::shared_ptr<PelmoPool> Remove(int handle);
    // Takes every pool out.
    std::map<int, std::shared_ptr<PelmoPool>> RemoveAll();

private:
    std::mutex m_lock;
    std::map<int, std::shared_ptr<PelmoPool>> m_pools;
    int m_nextHandle = 1;
    int m_defaultHandle = 0;
};

#endif
