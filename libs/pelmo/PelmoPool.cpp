/*
 * Lends out MySQL connections for one server, up to a maximum, with all mutable state under
 * m_lock. StartWork connects once and marks the pool working. Borrow takes an idle connection that
 * answers a ping, or opens a new one while m_openConnections is below the maximum, or waits on
 * m_returned. Return either keeps the connection idle or closes it, then wakes one waiter, and
 * StopWork closes the idle connections and wakes every waiter.
 */
#include "libs/pelmo/PelmoPool.h"

#include <mysql.h>

#include <algorithm>
#include <chrono>

namespace {

constexpr unsigned int kConnectTimeoutSeconds = 5;
constexpr unsigned int kReadWriteTimeoutSeconds = 60;
constexpr auto kBorrowWait = std::chrono::seconds(30);

}  // namespace

PelmoPool::PelmoPool(std::string address, std::string database, std::string user, std::string password,
                     int port)
    : m_address(std::move(address)),
      m_database(std::move(database)),
      m_user(std::move(user)),
      m_password(std::move(password)),
      m_port(port)
{
}

PelmoPool::~PelmoPool()
{
    StopWork();
}

MYSQL* PelmoPool::Connect() const
{
    MYSQL* connection = mysql_init(nullptr);
    if (connection == nullptr) {
        return nullptr;
    }
    mysql_optionsv(connection, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
    mysql_optionsv(connection, MYSQL_OPT_READ_TIMEOUT, &kReadWriteTimeoutSeconds);
    mysql_optionsv(connection, MYSQL_OPT_WRITE_TIMEOUT, &kReadWriteTimeoutSeconds);
    mysql_optionsv(connection, MYSQL_SET_CHARSET_NAME, "gbk");
    if (mysql_real_connect(connection, m_address.c_str(), m_user.c_str(), m_password.c_str(),
                           m_database.c_str(), static_cast<unsigned int>(m_port), nullptr, 0) == nullptr) {
        mysql_close(connection);
        return nullptr;
    }
    return connection;
}

int PelmoPool::StartWork(int minConnections, int maxConnections)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_working) {
            return 0;
        }
        m_maxConnections = std::max(maxConnections, 1);
        // The maximum is at least 1 and the minimum is clamped into 0 to the maximum: a minimum of
        // 10 with a maximum of 4 becomes 4, and a maximum of 0 becomes 1.
        m_minConnections = std::clamp(minConnections, 0, m_maxConnections);
    }
    // Connects without the lock, so other callers are not held up for the connect time-out.
    MYSQL* first = Connect();
    if (first == nullptr) {
        return 1;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_working) {  // started by another thread meanwhile
        mysql_close(first);
        return 0;
    }
    m_working = true;
    m_idle.push_back(first);
    ++m_openConnections;
    return 0;
}

void PelmoPool::StopWork()
{
    std::vector<MYSQL*> idle;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_working = false;
        idle.swap(m_idle);
        // Only idle connections leave the count here; borrowed ones are subtracted when Return
        // closes them.
        m_openConnections -= static_cast<int>(idle.size());
    }
    m_returned.notify_all();
    for (MYSQL* connection : idle) {
        mysql_close(connection);
    }
}

bool PelmoPool::IsWorking()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_working;
}

MYSQL* PelmoPool::Borrow()
{
    // Fixed once per call, so repeated wake-ups without a free connection do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + kBorrowWait;
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (!m_working) {
            return nullptr;
        }
        if (!m_idle.empty()) {
            MYSQL* connection = m_idle.back();
            m_idle.pop_back();
            lock.unlock();
            if (mysql_ping(connection) == 0) {
                return connection;
            }
            // Broken (the server restarted or dropped it): replace it below.
            mysql_close(connection);
            // The broken connection's slot stays counted and is used by the new connection made
            // below.
            break;
        }
        if (m_openConnections < m_maxConnections) {
            // Reserving the slot before unlocking keeps concurrent Borrow calls from exceeding
            // m_maxConnections.
            ++m_openConnections;
            lock.unlock();
            break;
        }
        if (m_returned.wait_until(lock, deadline) == std::cv_status::timeout) {
            return nullptr;
        }
    }
    // This thread holds one counted slot and no lock.
    MYSQL* connection = Connect();
    if (connection == nullptr) {
        lock.lock();
        --m_openConnections;
        lock.unlock();
        m_returned.notify_one();
    }
    return connection;
}

void PelmoPool::Return(MYSQL* connection)
{
    if (connection == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // At least one idle connection is kept even with a minimum of 0. With a minimum of 2 and
        // two connections already idle, a third returned connection is closed.
        if (m_working && static_cast<int>(m_idle.size()) < std::max(m_minConnections, 1)) {
            m_idle.push_back(connection);
            connection = nullptr;
        } else {
            --m_openConnections;
        }
    }
    m_returned.notify_one();
    if (connection != nullptr) {
        mysql_close(connection);
    }
}
