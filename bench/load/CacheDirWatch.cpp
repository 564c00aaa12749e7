// inotify on the CacheData directory (see CacheDirWatch.h).
#include "bench/load/CacheDirWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "bench/load/LoadPublisher.h"

// Stop is idempotent, so destroying a watch that was stopped or never started does nothing more.
CacheDirWatch::~CacheDirWatch() { Stop(); }

bool CacheDirWatch::Start(const std::string& directory) {
  // The descriptor is non-blocking, so a read in Run returns at once when poll woke only for the
  // pipe or the events were already taken.
  fd_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd_ < 0) return false;
  if (inotify_add_watch(fd_, directory.c_str(),
                        IN_CREATE | IN_MOVED_TO | IN_OPEN | IN_CLOSE_NOWRITE) < 0 ||
      pipe2(wake_, O_CLOEXEC) != 0) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  // The thread starts only after both descriptors exist, since Run polls them from its first
  // iteration.
  thread_ = std::thread([this] { Run(); });
  return true;
}

void CacheDirWatch::Stop() {
  if (thread_.joinable()) {
    const char byte = 0;
    // Any byte in the pipe wakes the poll in Run, which returns when the pipe is readable.
    if (write(wake_[1], &byte, 1) < 0) {
    }
    thread_.join();
  }
  // Every descriptor is reset to -1 after closing, so a second Stop closes nothing twice.
  for (int* fd : {&fd_, &wake_[0], &wake_[1]}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void CacheDirWatch::Run() {
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // An interrupted poll is simply retried; the wait has no timeout.
    if (poll(fds, 2, -1) < 0) continue;
    // The wake pipe wins even when inotify events are pending at the same time.
    if (fds[1].revents != 0) return;
    const ssize_t got = read(fd_, buffer, sizeof(buffer));
    if (got <= 0) continue;
    // One timestamp serves every event of this read, so events read together share one time.
    const int64_t now = LoadPublisher::NowMs();
    std::lock_guard<std::mutex> guard(lock_);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // Each record is the fixed header followed by len bytes of name padding.
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->len == 0) continue;  // the directory itself (a listing)
      Kind kind;
      if (event->mask & IN_CREATE) {
        kind = kCreated;
      } else if (event->mask & IN_MOVED_TO) {
        kind = kMovedIn;
      } else if (event->mask & IN_OPEN) {
        kind = kOpened;
      } else if (event->mask & IN_CLOSE_NOWRITE) {
        kind = kClosedRead;
      } else {
        continue;
      }
      events_.push_back(Event{now, kind, event->name});
    }
  }
}

// events_ is in arrival order, so the first match is also the earliest at or after fromMs.
int64_t CacheDirWatch::First(Kind kind, const std::string& name, int64_t fromMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (const Event& event : events_) {
    if (event.kind == kind && event.name == name && event.ms >= fromMs) return event.ms;
  }
  return -1;
}

// The whole list is scanned and the latest match kept.
int64_t CacheDirWatch::Last(Kind kind, const std::string& name, int64_t toMs) const {
  std::lock_guard<std::mutex> guard(lock_);
  int64_t last = -1;
  for (const Event& event : events_) {
    if (event.kind == kind && event.name == name && event.ms <= toMs) last = event.ms;
  }
  return last;
}
