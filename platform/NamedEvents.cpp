#include "platform/NamedEvents.h"

#include <map>
#include <mutex>

namespace platform {

std::shared_ptr<Event> OpenNamedEvent(const std::wstring& name, bool manualReset,
                                      bool initialState) {
  if (name.empty()) return std::make_shared<Event>(manualReset, initialState);
  // Never destroyed, so that threads still running at exit find their events.
  static auto* mutex = new std::mutex();
  static auto* registry = new std::map<std::wstring, std::shared_ptr<Event>>();
  std::lock_guard<std::mutex> lock(*mutex);
  std::shared_ptr<Event>& event = (*registry)[name];
  if (!event) event = std::make_shared<Event>(manualReset, initialState);
  return event;
}

}  // namespace platform
