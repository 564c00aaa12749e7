// MariaDbServer: a real MariaDB server for tests, started from the Debian
// packages (mariadbd, mariadb-install-db, the mariadb client) in a fresh
// temporary directory, listening on a free loopback port and on a socket in
// that directory. Its first start creates the database Database() and the
// user User() with Password(), who may do anything in it. Everything it
// writes stays in the directory, which the destructor removes.
//
// Start one per test program (e.g. in SetUpTestSuite); use it from one
// thread, which must outlive the server: the server is sent SIGTERM when the
// thread that started it ends, so a test program that dies leaves no server
// running. Query() runs statements as the server's root user through the
// client program, so a test needs no client library of its own.
#ifndef ZORV_TESTS_SUPPORT_MARIADBSERVER_H
#define ZORV_TESTS_SUPPORT_MARIADBSERVER_H

#include <string>
#include <sys/types.h>
#include <vector>

class MariaDbServer {
public:
    MariaDbServer() = default;
    ~MariaDbServer();
    MariaDbServer(const MariaDbServer&) = delete;
    MariaDbServer& operator=(const MariaDbServer&) = delete;

    // Starts the server and waits until it accepts connections. The first
    // start creates the directory, the data, the database and the user; a
    // later start (after Stop) serves the same data on the same port.
    // Returns false with LastError() set when it fails.
    bool Start();
    // Shuts the server down and waits for it to end (killed when it takes
    // longer than a minute). Does nothing when it is not running.
    void Stop();
    bool IsRunning() const { return m_pid > 0; }

    const std::string& Host() const { return m_host; }
    int Port() const { return m_port; }
    const std::string& User() const { return m_user; }
    const std::string& Password() const { return m_password; }
    const std::string& Database() const { return m_database; }
    const std::string& Directory() const { return m_dir; }
    const std::string& LastError() const { return m_lastError; }

    // Runs sql (one or more statements) in Database() and returns the rows
    // that it printed, columns separated by tabs, NULL as "NULL", in utf8mb4.
    // A failure is reported as a test failure (with the client's message)
    // and gives no rows.
    std::vector<std::string> Query(const std::string& sql);

private:
    bool CreateDirectory();
    bool InstallData();
    bool StartOnce();
    bool WaitUntilReady();
    bool RunClient(const std::string& sql, bool inDatabase, std::string* output);

    std::string m_host = "127.0.0.1";
    std::string m_user = "zorv";
    std::string m_password = "zorv_Pw#47";
    std::string m_database = "zorvtest";
    std::string m_dir;
    std::string m_lastError;
    int m_port = 0;
    pid_t m_pid = -1;
    bool m_installed = false;
};

#endif
