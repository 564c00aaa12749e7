// The exported VARNO_ entry points: argument checks and the hand-over to
// CommandConnection and Subscription. Nothing here may throw across the C
// boundary, so every entry point catches and reports failure instead.
#include "libs/varno/Varno.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "libs/varno/CommandConnection.h"
#include "libs/varno/RedisLink.h"
#include "libs/varno/Subscription.h"

namespace {

// Codes returned across the C boundary: kBadArgument for a rejected argument; kFailed for
// everything else, caught exceptions included.
constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kBadArgument = 2;

// The library's only global state: how many users have called VARNO_Init.
std::mutex g_initMutex;
// Only counted: Init adds one and Free takes one away, never going below zero, so Free without a
// matching Init returns kFailed.
int g_initCount = 0;

// Rejects a null or empty host, a port outside 1..65535 and a negative db; a null password becomes
// the empty string. For example, port 0 gives false, which the callers turn into kBadArgument.
bool MakeAddress(const char* host, int port, const char* password, int db, varno::RedisAddress* address) {
  if (host == nullptr || *host == '\0' || port <= 0 || port > 65535 || db < 0) return false;
  address->host = host;
  address->port = port;
  address->password = password != nullptr ? password : "";
  address->db = db;
  return true;
}

// Binary-safe "<verb> <name> [<field>] <data>" on a command handle.
int RunCommand(void* handle, const char* verb, const char* name, const char* field, const char* data, int length,
               int expectedType) {
  // Data may be null only when length is 0; it is then sent as the empty string with length 0.
  if (handle == nullptr || name == nullptr || length < 0 || (data == nullptr && length > 0)) return kBadArgument;
  const char* argv[4];
  size_t argvlen[4];
  // Three arguments for PUBLISH and four for HSET, so four slots are enough.
  int argc = 0;
  argv[argc] = verb;
  argvlen[argc++] = std::strlen(verb);
  argv[argc] = name;
  argvlen[argc++] = std::strlen(name);
  if (field != nullptr) {
    argv[argc] = field;
    argvlen[argc++] = std::strlen(field);
  }
  argv[argc] = data != nullptr ? data : "";
  // Only the data has an explicit length, so it may contain zero bytes; verb, name and field are
  // measured with strlen and end at their first zero.
  argvlen[argc++] = static_cast<size_t>(length);
  auto* connection = static_cast<varno::CommandConnection*>(handle);
  return connection->Command(argc, argv, argvlen, expectedType) ? kOk : kFailed;
}

}  // namespace

extern "C" {

VARNO_API int VARNO_Init(void) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  ++g_initCount;
  return kOk;
}

VARNO_API int VARNO_Free(void) {
  std::lock_guard<std::mutex> lock(g_initMutex);
  if (g_initCount == 0) return kFailed;
  --g_initCount;
  return kOk;
}

VARNO_API int VARNO_StartEx(const char* host, int port, const char* password, int db, void** handle) {
  if (handle == nullptr) return kBadArgument;
  *handle = nullptr;
  try {
    varno::RedisAddress address;
    if (!MakeAddress(host, port, password, db, &address)) return kBadArgument;
    // The handle is stored before Connect, so a failed first attempt still hands back a usable
    // handle along with kFailed, and the caller must still pass it to VARNO_Stop.
    auto* connection = new varno::CommandConnection(std::move(address));
    *handle = connection;
    return connection->Connect() ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

VARNO_API int VARNO_Stop(void* handle) {
  if (handle == nullptr) return kBadArgument;
  // The void pointer carries no type, so it must be a handle from VARNO_StartEx.
  delete static_cast<varno::CommandConnection*>(handle);
  return kOk;
}

VARNO_API int VARNO_HSetBin(void* handle, const char* key, const char* field, const char* data, int length) {
  // Checked here because RunCommand reads a null field as no field at all.
  if (field == nullptr) return kBadArgument;
  try {
    return RunCommand(handle, "HSET", key, field, data, length, REDIS_REPLY_INTEGER);
  } catch (...) {
    return kFailed;
  }
}

VARNO_API int VARNO_PublishBin(void* handle, const char* channel, const char* data, int length) {
  try {
    return RunCommand(handle, "PUBLISH", channel, nullptr, data, length, REDIS_REPLY_INTEGER);
  } catch (...) {
    return kFailed;
  }
}

VARNO_API int VARNO_SubscribeBeginEx(void** handle, const char* host, int port, const char* password, int db) {
  if (handle == nullptr) return kBadArgument;
  *handle = nullptr;
  try {
    varno::RedisAddress address;
    if (!MakeAddress(host, port, password, db, &address)) return kBadArgument;
    // The unique_ptr frees the subscription when Start fails or anything throws; it is released
    // only on success, so *handle stays null otherwise.
    auto subscription = std::make_unique<varno::Subscription>(std::move(address));
    if (!subscription->Start()) return kFailed;
    *handle = subscription.release();
    return kOk;
  } catch (...) {
    return kFailed;
  }
}

VARNO_API int VARNO_SubscribeEx(void* handle, const char* channel, int flag, int maxLength, void* context,
                                RedisSubscribeCallback callback) {
  if (handle == nullptr || channel == nullptr || callback == nullptr) return kBadArgument;
  try {
    auto* subscription = static_cast<varno::Subscription*>(handle);
    return subscription->Subscribe(channel, flag, maxLength, context, callback) ? kOk : kFailed;
  } catch (...) {
    return kFailed;
  }
}

VARNO_API int VARNO_SubscribeEnd(void* handle) {
  if (handle == nullptr) return kBadArgument;
  auto* subscription = static_cast<varno::Subscription*>(handle);
  // The destructor joins the delivery thread, which would wait on itself if this ran from a
  // callback.
  if (subscription->IsDeliveryThread()) return kFailed;  // it cannot wait for itself
  delete subscription;
  return kOk;
}

}  // extern "C"
