// One open handle on an Event. Unnamed events have one handle each; named
// events are found through a process-wide registry, so every handle opened
// with the same name shares one Event, which lives until the last of those
// handles is closed. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "platform/Event.h"
#include "platform/HandleObject.h"

namespace platform {

class EventHandle : public HandleObject {
 public:
  // A handle on a new unnamed event, or on the named event `name` (made
  // with the given mode and state when no handle on it is open; *existed
  // tells which).
  static std::shared_ptr<EventHandle> Open(bool manualReset, bool initialState,
                                           const std::wstring& name, bool* existed);

  explicit EventHandle(std::shared_ptr<Event> event);
  ~EventHandle() override;

  // The event, kept alive by the returned reference even when the handle
  // is closed meanwhile.
  std::shared_ptr<Event> event() const { return event_; }

 private:
  std::shared_ptr<Event> event_;
};

}  // namespace platform
