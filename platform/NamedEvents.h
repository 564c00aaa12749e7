// The process-local registry of named events ("Read_Gps_Finish" and
// "Write_Gps_Finsih" are shared by two threads of the data server). An event
// is held by shared ownership, so a reference kept by one thread can never
// come to mean another event. Thread-safe.
#pragma once

#include <memory>
#include <string>

#include "platform/Event.h"

namespace platform {

// The event of that name, created with the given mode and state on first
// open; every later open of the same name returns the same object (its mode
// and state arguments are then ignored), for the life of the process. An
// empty name gives a new unnamed event. Never null.
std::shared_ptr<Event> OpenNamedEvent(const std::wstring& name, bool manualReset,
                                      bool initialState);

}  // namespace platform
