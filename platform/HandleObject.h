// Base of every object that the platform hands out as a HANDLE (events,
// directory searches). Handles are kept in HandleTable, which owns the
// objects; a HANDLE is the address of its object.
#pragma once

namespace platform {

class HandleObject {
 public:
  enum class Kind { kEvent, kFind };

  explicit HandleObject(Kind kind) : kind_(kind) {}
  virtual ~HandleObject() = default;
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace platform
