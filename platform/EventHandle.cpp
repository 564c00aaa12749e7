/*
 * Hands out EventHandle objects: Open makes a fresh Event for an empty name and otherwise looks
 * the name up, under one mutex, in a map of weak references that is never destroyed. The
 * destructor of a named handle removes the map entry once no handle keeps its Event alive.
 */
#include "platform/EventHandle.h"

#include <map>
#include <mutex>

namespace platform {
namespace {

std::mutex& RegistryMutex() {
  static std::mutex mutex;
  return mutex;
}

// Named events by name; an entry expires with the last handle on its event.
// Never destroyed, so handles closed during static destruction still work.
std::map<std::wstring, std::weak_ptr<Event>>& Registry() {
  static auto* registry = new std::map<std::wstring, std::weak_ptr<Event>>();
  return *registry;
}

}  // namespace

std::shared_ptr<EventHandle> EventHandle::Open(bool manualReset, bool initialState,
                                               const std::wstring& name, bool* existed) {
  *existed = false;
  if (name.empty())
    return std::make_shared<EventHandle>(std::make_shared<Event>(manualReset, initialState, name));
  std::shared_ptr<Event> event;
  {
    std::lock_guard<std::mutex> lock(RegistryMutex());
    // operator[] inserts an empty entry for a new name, so lock() fails as for an expired one, and
    // the event is made with the caller's mode and state; for an existing event they are ignored.
    std::weak_ptr<Event>& entry = Registry()[name];
    event = entry.lock();
    *existed = static_cast<bool>(event);
    if (!event) {
      event = std::make_shared<Event>(manualReset, initialState, name);
      entry = event;
    }
  }
  return std::make_shared<EventHandle>(std::move(event));
}

EventHandle::EventHandle(std::shared_ptr<Event> event)
    : HandleObject(Kind::kEvent), event_(std::move(event)) {}

EventHandle::~EventHandle() {
  if (event_->name().empty()) return;
  // The name is copied and the reference dropped first: this may be the last one, and the entry
  // only counts as expired once the event is gone.
  std::wstring name = event_->name();
  event_.reset();
  std::lock_guard<std::mutex> lock(RegistryMutex());
  auto it = Registry().find(name);
  // Another handle may have reopened the name in between; its live entry is kept.
  if (it != Registry().end() && it->second.expired()) Registry().erase(it);
}

}  // namespace platform
