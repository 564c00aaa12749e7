// The process-wide table of open handles. Looking a handle up gives a shared
// reference, so an object stays valid for a caller that is still using it
// (waiting on an event, say) while another thread closes its handle; a stale
// or foreign HANDLE is recognised and rejected instead of dereferenced.
// Thread-safe.
#pragma once

#include <memory>

#include "platform/HandleObject.h"
#include "platform/WinTypes.h"

namespace platform {

// Adds the object and returns its handle.
HANDLE AddHandle(std::shared_ptr<HandleObject> object);

// The object of an open handle of the given kind; nullptr when the handle is
// not open or is of another kind.
std::shared_ptr<HandleObject> FindHandle(HANDLE handle, HandleObject::Kind kind);

// Removes the handle; false when it was not open. `kind` null accepts any kind.
bool RemoveHandle(HANDLE handle, const HandleObject::Kind* kind);

}  // namespace platform
