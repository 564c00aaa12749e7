// PelmoPool: the connections of one pool. Connections are made on demand up
// to the maximum, checked with a ping before each use (a broken one is
// replaced), and kept open while idle up to the minimum. Thread-safe.
#ifndef PELMO_PELMOPOOL_H
#define PELMO_PELMOPOOL_H

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

struct st_mysql;

class PelmoPool {
public:
    PelmoPool(std::string address, std::string database, std::string user, std::string password, int port);
    ~PelmoPool();
    PelmoPool(const PelmoPool&) = delete;
    PelmoPool& operator=(const PelmoPool&) = delete;

    // Connects the first connection; 0 when it worked or the pool works already.
    int StartWork(int minConnections, int maxConnections);
    void StopWork();
    bool IsWorking();

    // A live connection, or null when the pool does not work, no connection
    // can be made, or none came free within the wait.
    st_mysql* Borrow();
    // Gives a borrowed connection back (closes it when the pool stopped).
    void Return(st_mysql* connection);

private:
    st_mysql* Connect() const;

    const std::string m_address;
    const std::string m_database;
    const std::string m_user;
    const std::string m_password;
    const int m_port;

    std::mutex m_lock;  // guards everything below
    std::condition_variable m_returned;
    bool m_working = false;
    int m_minConnections = 0;
    int m_maxConnections = 1;
    int m_openConnections = 0;  // idle and borrowed
    std::vector<st_mysql*> m_idle;
};

#endif
