// Watchdog: the state behind the hestrel entry points: the process
// registration, the thread dogs and the monitor thread that reports a dog
// that stops being fed. One instance per process (Instance(), never
// destroyed); every method may be called from any thread.
#ifndef HESTREL_WATCHDOG_H
#define HESTREL_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    static Watchdog& Instance();

    Watchdog() = default;
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    int Initialize();
    int UnInitialize();
    int OpenFeedDog(const char* name, const void* record);
    int CloseFeedDog();
    int SetRunInfo(int info);
    int AddThrdDog(int* id, const char* source, int line);
    int SetThrdDogStep(int id, int step);
    int FeedThrdDog(int id);
    int DelThrdDog(int id);

private:
    using Clock = std::chrono::steady_clock;

    struct ThreadDog {
        std::string source;
        int line = 0;
        int step = 0;
        Clock::time_point lastFeed;
        bool reported = false;  // reported since its last feed
    };

    void Monitor();
    void StopMonitor();
    static std::chrono::seconds HungLimit();

    std::mutex m_lifecycle;  // serialises starting and stopping the monitor
    std::mutex m_lock;       // guards everything below
    std::condition_variable m_wake;
    std::thread m_monitor;
    bool m_stopping = false;
    std::chrono::seconds m_limit{60};
    std::string m_name;
    int m_runInfo = 0;
    int m_nextId = 1;
    std::map<int, ThreadDog> m_dogs;
};

#endif
