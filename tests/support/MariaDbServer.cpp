/*
 * Runs a private MariaDB server for tests, with a temporary directory under /tmp or a short
 * TMPDIR, a data directory made by the install tool, and mariadbd on a loopback port and a Unix
 * socket inside that directory. Start creates the directory, installs once, retries the start on a
 * port collision, and creates the database and user; later calls only restart the server on the
 * same data. Every step runs a child process through Spawn, and SQL goes through the command-line
 * client over the socket as root, with its output read from a pipe. Stop ends the server, and
 * destruction also removes the directory.
 */
#include "tests/support/MariaDbServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/LoopbackPort.h"
#include "tests/support/TestFiles.h"

namespace {

using namespace std::chrono_literals;

// Small data files and buffers keep the start fast; the install and the
// server must agree on the InnoDB files.
const std::vector<std::string> kInnoDbOptions = {
    "--innodb-buffer-pool-size=8M",
    "--innodb-log-file-size=4M",
    "--innodb-data-file-path=ibdata1:4M:autoextend",
};

// Returns the first executable path, or else the first path given, so that a missing tool fails at
// exec.
std::string FirstExisting(std::initializer_list<const char*> paths)
{
    for (const char* path : paths) {
        if (access(path, X_OK) == 0) {
            return path;
        }
    }
    return *paths.begin();
}

// Starts argv[0] with stdin from /dev/null and stdout and stderr redirected
// (stdout to the descriptor outFd when it is not negative, else to outFile).
// The child is sent SIGTERM when the thread that started it ends, so that a
// test program that dies leaves no server behind. Returns the pid, or -1.
pid_t Spawn(const std::vector<std::string>& args, int outFd, const std::string& outFile,
            const std::string& errFile)
{
    std::vector<char*> argv;
    for (const std::string& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    // The parent's pid is taken before fork, so the child can tell whether its parent ended before
    // the child asked for the death signal.
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    // Child: only async-signal-safe calls until exec.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) {
        _exit(127);
    }
    int in = open("/dev/null", O_RDONLY);
    // Stdout appends to an existing file, while stderr is truncated for each child, so client.err
    // holds only the last client's errors.
    int out = outFd >= 0 ? outFd : open(outFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 || dup2(out, STDOUT_FILENO) < 0 ||
        dup2(err, STDERR_FILENO) < 0) {
        _exit(127);
    }
    close_range(3, ~0U, 0);  // no descriptor of the test program stays open in the server
    // execv returns only on failure, and the child then exits with 127, which WaitExit reports as
    // a failed run.
    execv(argv[0], argv.data());
    _exit(127);
}

int WaitExit(pid_t pid)
{
    int status = 0;
    // Retries waitpid when a signal interrupts it; a child that did not exit normally, for example
    // one killed by a signal, counts as -1, so callers treat it as a failure.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string Tail(const std::string& text, size_t size = 2000)
{
    // Keeps only the last 2000 characters, so that a long log fits into an error message.
    return text.size() > size ? text.substr(text.size() - size) : text;
}

std::vector<std::string> ServerOwnerOption()
{
    // mariadbd refuses to run as root unless told to.
    if (geteuid() == 0) {
        return {"--user=root"};
    }
    return {};
}

}  // namespace

MariaDbServer::~MariaDbServer()
{
    // Stop runs first so the server no longer writes into the directory being removed, and any
    // errors from the removal are ignored.
    Stop();
    if (!m_dir.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
}

bool MariaDbServer::CreateDirectory()
{
    // The socket path must stay short (108 bytes), so a long TMPDIR is not used.
    std::string base = "/tmp";
    const char* tmp = std::getenv("TMPDIR");
    if (tmp != nullptr && *tmp == '/' && std::string(tmp).size() < 60) {
        base = tmp;
    }
    std::string pattern = base + "/zorv-mariadb-XXXXXX";
    // mkdtemp replaces XXXXXX in place in the string's buffer, so `pattern` then holds the created
    // path.
    if (mkdtemp(pattern.data()) == nullptr) {
        m_lastError = "cannot create a directory under " + base;
        return false;
    }
    m_dir = pattern;
    return true;
}

bool MariaDbServer::InstallData()
{
    std::vector<std::string> args = {FirstExisting({"/usr/bin/mariadb-install-db", "/usr/bin/mysql_install_db"}),
                                     "--no-defaults",
                                     "--auth-root-authentication-method=normal",
                                     "--datadir=" + m_dir + "/data",
                                     "--tmpdir=" + m_dir,
                                     "--skip-test-db"};
    for (const std::string& option : ServerOwnerOption()) {
        args.push_back(option);
    }
    args.insert(args.end(), kInnoDbOptions.begin(), kInnoDbOptions.end());
    const std::string log = m_dir + "/install.log";
    // On failure, both the install log and its .err file are read back for the message.
    pid_t pid = Spawn(args, -1, log, log + ".err");
    if (pid < 0 || WaitExit(pid) != 0) {
        m_lastError = "mariadb-install-db failed: " + Tail(ReadFileText(log) + ReadFileText(log + ".err"));
        return false;
    }
    return true;
}

bool MariaDbServer::StartOnce()
{
    std::vector<std::string> args = {"/usr/sbin/mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + m_dir + "/data",
                                     "--socket=" + m_dir + "/mysqld.sock",
                                     "--pid-file=" + m_dir + "/mysqld.pid",
                                     "--log-error=" + m_dir + "/error.log",
                                     "--tmpdir=" + m_dir,
                                     "--port=" + std::to_string(m_port),
                                     "--bind-address=" + m_host,
                                     "--skip-networking=0",
                                     "--skip-name-resolve",
                                     "--character-set-server=utf8mb4",
                                     "--collation-server=utf8mb4_general_ci"};
    for (const std::string& option : ServerOwnerOption()) {
        args.push_back(option);
    }
    args.insert(args.end(), kInnoDbOptions.begin(), kInnoDbOptions.end());
    // m_pid is set before waiting, so WaitUntilReady and Stop can watch and end this server.
    m_pid = Spawn(args, -1, m_dir + "/mariadbd.out", m_dir + "/mariadbd.err");
    if (m_pid < 0) {
        m_lastError = "cannot start /usr/sbin/mariadbd";
        return false;
    }
    return WaitUntilReady();
}

bool MariaDbServer::WaitUntilReady()
{
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    for (;;) {
        int status = 0;
        // A successful WNOHANG reap means mariadbd has already exited, so m_pid is cleared and the
        // tail of the error log becomes the reason; Start looks there for the bind failure text.
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            m_lastError = "mariadbd ended at start: " + Tail(ReadFileText(m_dir + "/error.log"));
            return false;
        }
        std::string ignored;
        // Readiness means a successful SELECT 1 over the socket, polled every 20 ms for at most
        // 120 s.
        if (RunClient("SELECT 1", false, &ignored)) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            m_lastError = "mariadbd did not accept connections in time: " + Tail(ReadFileText(m_dir + "/error.log"));
            // A server that started but never answered is stopped, so it does not outlive the
            // failed start.
            Stop();
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
}

bool MariaDbServer::Start()
{
    if (IsRunning()) {
        return true;
    }
    // The directory survives Stop, so a restart reuses it together with its installed data.
    if (m_dir.empty() && !CreateDirectory()) {
        return false;
    }
    // Only the first start installs data and creates the database and user; after that,
    // m_installed sends later starts straight to StartOnce on the same port.
    if (!m_installed) {
        if (!InstallData()) {
            return false;
        }
        m_installed = true;
        // Another process may take the free port before the server binds it.
        for (int attempt = 0;; ++attempt) {
            m_port = FreeLoopbackPort();
            if (StartOnce()) {
                break;
            }
            if (attempt == 4 || m_lastError.find("Bind on TCP/IP port") == std::string::npos) {
                return false;
            }
        }
        std::string ignored;
        // With '%' the account may connect from any host; the statements run as root without
        // choosing a database, because the database does not exist yet.
        const std::string account = "'" + m_user + "'@'%'";
        if (!RunClient("CREATE DATABASE " + m_database + " CHARACTER SET utf8mb4; CREATE USER " + account +
                           " IDENTIFIED BY '" + m_password + "'; GRANT ALL PRIVILEGES ON " + m_database +
                           ".* TO " + account + ";",
                       false, &ignored)) {
            m_lastError = "cannot create the test database and user: " + ReadFileText(m_dir + "/client.err");
            return false;
        }
        return true;
    }
    return StartOnce();
}

void MariaDbServer::Stop()
{
    // Nothing happens when m_pid is not positive, so Stop may be called twice or before Start.
    if (m_pid <= 0) {
        return;
    }
    // SIGTERM lets mariadbd shut down in order; after 60 s it is killed and reaped, so no server
    // process is left behind.
    kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    int status = 0;
    while (waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    m_pid = -1;
}

bool MariaDbServer::RunClient(const std::string& sql, bool inDatabase, std::string* output)
{
    std::vector<std::string> args = {FirstExisting({"/usr/bin/mariadb", "/usr/bin/mysql"}),
                                     "--no-defaults",
                                     "--socket=" + m_dir + "/mysqld.sock",
                                     "--user=root",
                                     "--batch",
                                     "--skip-column-names",
                                     "--default-character-set=utf8mb4",
                                     "--connect-timeout=10"};
    if (inDatabase) {
        args.push_back("--database=" + m_database);
    }
    args.push_back("--execute=" + sql);

    int pipeFds[2];
    // Both pipe ends are close-on-exec, but dup2 in the child copies the write end onto stdout
    // without that flag, so only the client's stdout stays open across exec.
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    pid_t pid = Spawn(args, pipeFds[1], "", m_dir + "/client.err");
    // The parent closes its write end so that read sees end of file once the client exits;
    // otherwise the loop would block forever.
    close(pipeFds[1]);
    output->clear();
    char buffer[4096];
    for (;;) {
        // Reads until end of file and retries reads interrupted by a signal; any other error stops
        // the loop with what was read so far.
        ssize_t size = read(pipeFds[0], buffer, sizeof(buffer));
        if (size > 0) {
            output->append(buffer, static_cast<size_t>(size));
        } else if (size == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipeFds[0]);
    // The pipe is drained before the wait, so a client with large output cannot block on a full
    // pipe while the parent waits for it.
    return pid > 0 && WaitExit(pid) == 0;
}

std::vector<std::string> MariaDbServer::Query(const std::string& sql)
{
    std::string output;
    // A failed query adds a non-fatal test failure that includes the client's stderr and returns
    // no rows, so the test goes on.
    if (!RunClient(sql, true, &output)) {
        ADD_FAILURE() << "query failed: " << sql << "\n" << ReadFileText(m_dir + "/client.err");
        return {};
    }
    // With --batch and --skip-column-names, each output line is one row, and its columns are
    // separated by tabs.
    std::vector<std::string> rows;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        rows.push_back(line);
    }
    return rows;
}
