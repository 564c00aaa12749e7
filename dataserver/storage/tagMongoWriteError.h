// One document that the MongoDB server refused in a write (a validation
// rule or a unique index, for example): its index among the documents given
// to the write, the server's error code and its message. A plain value;
// copy it freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct tagMongoWriteError {
  size_t index = 0;
  int32_t code = 0;
  std::string message;
};
