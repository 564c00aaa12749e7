/*
 * Holds the process name, run info and thread dogs under m_lock, and runs one monitor thread that
 * OpenFeedDog starts. The monitor sleeps until the earliest due time among unreported dogs, where
 * due is the last feed plus the hung limit; a dog past it is marked reported, recorded, and warned
 * about with the lock released. Feeding a reported dog clears its mark and wakes the monitor, and
 * adding a dog wakes it too. m_lifecycle makes starting and stopping the monitor take turns, so a
 * join never overlaps a new start.
 */
#include "libs/hestrel/Watchdog.h"

#include "libs/hestrel/CallRecord.h"
#include "libs/hestrel/hestrel.h"

#include <systemd/sd-daemon.h>
#include <systemd/sd-journal.h>
#include <syslog.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Takes the byte at the highest offset first, so bytes 0x01 0x02 at offset 0 with width 2 give
// 0x0201, which is 513.
uint32_t ReadLittleEndian(const unsigned char* bytes, int offset, int width)
{
    uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) {
        value = (value << 8) | bytes[offset + i];
    }
    return value;
}

// The information record's fields by offset and width; the padding at 2 and
// 14 is skipped.
std::string DescribeInfoRecord(const void* record)
{
    if (record == nullptr) {
        return "null";
    }
    static const int kFields[][2] = {{0, 2}, {4, 4}, {8, 4}, {12, 2}, {16, 4}, {20, 4}};
    const auto* bytes = static_cast<const unsigned char*>(record);
    std::string text;
    // Fields are joined by single spaces, giving six decimal numbers for the record line.
    for (const auto& field : kFields) {
        if (!text.empty()) {
            text += ' ';
        }
        text += std::to_string(ReadLittleEndian(bytes, field[0], field[1]));
    }
    return text;
}

// The hung report goes to the journal under the registered name; without a
// journal it goes to syslog with the name leading the text. openlog() is not
// used because it would change the identity of the program's own syslog
// entries.
void SendHungReport(const std::string& name, const std::string& text)
{
    // A negative return means the journal did not take the entry; only then is syslog used, so a
    // report is never written twice.
    if (sd_journal_send("MESSAGE=%s", text.c_str(), "PRIORITY=%d", LOG_WARNING,
                        "SYSLOG_IDENTIFIER=%s", name.c_str(), nullptr) < 0) {
        syslog(LOG_WARNING, "%s: %s", name.c_str(), text.c_str());
    }
}

}  // namespace

Watchdog& Watchdog::Instance()
{
    // Never destroyed: a program may call in while its global objects are
    // destroyed, after this library's statics are gone. A monitor that was
    // never stopped ends with the process.
    static Watchdog* instance = new Watchdog;
    return *instance;
}

// Accepts only a positive whole decimal that fills the variable and fits an int: "90" gives 90
// seconds, while "90s", "0", "-5" or an empty value fall back to 60.
std::chrono::seconds Watchdog::HungLimit()
{
    const char* text = std::getenv("HESTREL_HUNG_SECONDS");
    if (text != nullptr) {
        char* end = nullptr;
        long seconds = std::strtol(text, &end, 10);
        if (end != text && *end == '\0' && seconds > 0 && seconds <= INT_MAX) {
            return std::chrono::seconds(seconds);
        }
    }
    return std::chrono::seconds(60);
}

// Only writes the call record and sets no state; the monitor starts in OpenFeedDog.
int Watchdog::Initialize()
{
    std::lock_guard<std::mutex> guard(m_lock);
    AppendCallRecord("WATCHDOG_Initialize");
    return 0;
}

// The record line is written under m_lock, but StopMonitor runs outside it, because it joins the
// monitor, which needs m_lock to see m_stopping and return.
int Watchdog::UnInitialize()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        AppendCallRecord("WATCHDOG_UnInitialize");
    }
    StopMonitor();
    // Cleared only after the monitor has ended, so a later OpenFeedDog starts with no dogs and run
    // info 0.
    std::lock_guard<std::mutex> guard(m_lock);
    m_name.clear();
    m_runInfo = 0;
    m_dogs.clear();
    return 0;
}

int Watchdog::OpenFeedDog(const char* name, const void* record)
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    std::lock_guard<std::mutex> guard(m_lock);
    // Recorded before the null check, so a rejected call still leaves a line showing "(null)".
    AppendCallRecord("WATCHDOG_OpenFeedDog " + RecordText(name) + " " + DescribeInfoRecord(record));
    if (name == nullptr) {
        return 1;
    }
    m_name = name;
    // A running monitor is kept, so a second call only changes the name. m_stopping is reset
    // because a new monitor's loop would end at once while it is still true, and the hung limit is
    // read only here.
    if (!m_monitor.joinable()) {
        m_stopping = false;
        m_limit = HungLimit();
        m_monitor = std::thread(&Watchdog::Monitor, this);
    }
    return 0;
}

int Watchdog::CloseFeedDog()
{
    std::lock_guard<std::mutex> lifecycle(m_lifecycle);
    {
        std::lock_guard<std::mutex> guard(m_lock);
        AppendCallRecord("WATCHDOG_CloseFeedDog");
    }
    // Unlike UnInitialize, the thread dogs and run info stay; only the name is cleared.
    StopMonitor();
    std::lock_guard<std::mutex> guard(m_lock);
    m_name.clear();
    return 0;
}

int Watchdog::SetRunInfo(int info)
{
    std::lock_guard<std::mutex> guard(m_lock);
    AppendCallRecord("WATCHDOG_SetRunInfo " + std::to_string(info));
    m_runInfo = info;
    return 0;
}

int Watchdog::AddThrdDog(int* id, const char* source, int line)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // A null id is still recorded, with 0 in place of the id, and no dog is made.
    if (id == nullptr) {
        AppendCallRecord("WATCHDOG_AddThrdDogEx 0 " + RecordText(source) + " " + std::to_string(line));
        return 1;
    }
    // Ids count up from 1 and wrap from INT_MAX back to 1, skipping ids in use, so 0 is never
    // handed out: with dogs 1 and 2 and m_nextId 1, the loop stops at 3, which is returned, and
    // m_nextId becomes 4.
    while (m_dogs.count(m_nextId) != 0) {
        m_nextId = m_nextId == INT_MAX ? 1 : m_nextId + 1;
    }
    int newId = m_nextId;
    m_nextId = m_nextId == INT_MAX ? 1 : m_nextId + 1;

    ThreadDog& dog = m_dogs[newId];
    dog.source = RecordText(source);
    dog.line = line;
    // The new dog counts as fed now, so it can be reported no earlier than one hung limit later.
    dog.lastFeed = Clock::now();
    *id = newId;
    AppendCallRecord("WATCHDOG_AddThrdDogEx " + std::to_string(newId) + " " + RecordText(source) + " " +
                     std::to_string(line));
    // The monitor may be waiting with no deadline because no unreported dog existed; waking it
    // lets it take this dog's due time.
    m_wake.notify_all();
    return 0;
}

int Watchdog::SetThrdDogStep(int id, int step)
{
    std::lock_guard<std::mutex> guard(m_lock);
    AppendCallRecord("WATCHDOG_SetThrdDogStep " + std::to_string(id) + " " + std::to_string(step));
    auto it = m_dogs.find(id);
    if (it == m_dogs.end()) {
        return 1;
    }
    // The step only appears in later hung reports; it does not count as a feed.
    it->second.step = step;
    return 0;
}

int Watchdog::FeedThrdDog(int id)
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        AppendCallRecord("WATCHDOG_FeedThrdDog " + std::to_string(id));
        auto it = m_dogs.find(id);
        if (it == m_dogs.end()) {
            return 1;
        }
        // For a dog not yet reported, the monitor is not woken: at its old deadline it finds the
        // dog not yet due and waits for the new one.
        it->second.lastFeed = Clock::now();
        if (it->second.reported) {
            // The monitor may be waiting without a deadline; give it this dog's.
            it->second.reported = false;
            m_wake.notify_all();
        }
    }
    // Sent outside m_lock and on every feed of any dog, so the unit's systemd watchdog is fed
    // while any one thread is still feeding.
    if (sd_watchdog_enabled(0, nullptr) > 0) {
        sd_notify(0, "WATCHDOG=1");
    }
    return 0;
}

int Watchdog::DelThrdDog(int id)
{
    std::lock_guard<std::mutex> guard(m_lock);
    AppendCallRecord("WATCHDOG_DelThrdDog " + std::to_string(id));
    // 1 for an unknown id. A monitor waiting on this dog's deadline simply wakes, finds nothing
    // due and waits again.
    return m_dogs.erase(id) != 0 ? 0 : 1;
}

// The flag is set under m_lock so the monitor cannot miss it between its check and its wait. The
// join is done without m_lock, which the monitor needs in order to finish; a monitor that was
// never started is not joined.
void Watchdog::StopMonitor()
{
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    if (m_monitor.joinable()) {
        m_monitor.join();
    }
}

void Watchdog::Monitor()
{
    std::unique_lock<std::mutex> lock(m_lock);
    while (!m_stopping) {
        const Clock::time_point now = Clock::now();
        // max means no unreported dog exists; the wait below then has no deadline and ends only on
        // a notify.
        Clock::time_point next = Clock::time_point::max();
        std::vector<std::string> reports;
        for (auto& [id, dog] : m_dogs) {
            if (dog.reported) {
                continue;
            }
            const Clock::time_point due = dog.lastFeed + m_limit;
            if (due > now) {
                next = std::min(next, due);
                continue;
            }
            // Marked before sending so that each hang is reported once; the seconds are whole
            // seconds since the last feed, so a dog last fed 61.4 seconds ago reports 61.
            dog.reported = true;
            const long long seconds =
                std::chrono::duration_cast<std::chrono::seconds>(now - dog.lastFeed).count();
            AppendCallRecord("HUNG " + std::to_string(id) + " " + dog.source + " " + std::to_string(dog.line) +
                             " " + std::to_string(dog.step) + " " + std::to_string(seconds));
            reports.push_back("thread dog " + std::to_string(id) + " of " + dog.source + " line " +
                              std::to_string(dog.line) + " is hung at step " + std::to_string(dog.step) +
                              ": not fed for " + std::to_string(seconds) + " seconds");
        }
        // The name is copied and the lock released so that a slow journal or syslog never blocks
        // feeding threads; the loop then rescans, since dogs may have changed meanwhile.
        if (!reports.empty()) {
            const std::string name = m_name;
            lock.unlock();
            for (const std::string& report : reports) {
                SendHungReport(name, report);
            }
            lock.lock();
            continue;
        }
        // Spurious wakeups are harmless, because every wakeup rescans all dogs.
        if (next == Clock::time_point::max()) {
            m_wake.wait(lock);
        } else {
            m_wake.wait_until(lock, next);
        }
    }
}
