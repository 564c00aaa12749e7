// Varno: the Redis client library that Kelvane and Trossel load at run time.
//
// The programs dlopen "libvarno.so" from their own directory and look up each
// entry point by its name ("VARNO_" + name); they never link against it. The
// library is written in C++ over hiredis but exports only the C functions
// below. Every function returns 0 on success and non-zero on failure; a bad
// argument (null pointer, negative length, port out of range) is a failure,
// never a crash.
//
// Threads: a command handle (VARNO_StartEx) may be used from several threads at
// once; its commands are serialised. A subscription handle belongs to one
// owner, who must not call VARNO_SubscribeEx and VARNO_SubscribeEnd on it at
// the same time; its callbacks run on the library's own delivery thread.
#ifndef VARNO_VARNO_H
#define VARNO_VARNO_H

#if defined(VARNO_BUILDING)
#define VARNO_API __attribute__((visibility("default")))
#else
#define VARNO_API
#endif

/* File name of the library, looked for in the program's directory. */
#define VARNO_LIBRARY_NAME "libvarno.so"

#ifdef __cplusplus
extern "C" {
#endif

/* Called on the delivery thread for every message of a subscribed channel:
   reserved is always 0, data/length are the message's exact bytes (binary,
   may contain zeros, not terminated), context is the caller's pointer. The
   result is ignored. */
typedef int (*RedisSubscribeCallback)(int reserved, const char* data, int length, void* context);

/* Reference-counted library initialisation: one Init per user, matched by
   one Free. Free without a matching Init returns non-zero. */
VARNO_API int VARNO_Init(void);
VARNO_API int VARNO_Free(void);

/* Creates a command connection and stores it in *handle, even when the first
   connection attempt fails (the result is then non-zero). A handle without a
   connection makes one attempt (connect time-out 1 s) at each later command,
   so a server that comes up later is reached. AUTH is sent when password is
   non-empty, SELECT when db is not 0. Only bad arguments leave *handle null. */
VARNO_API int VARNO_StartEx(const char* host, int port, const char* password, int db, void** handle);
/* Closes the connection and frees the handle. */
VARNO_API int VARNO_Stop(void* handle);
/* HSET key field <length bytes of data>, binary safe. */
VARNO_API int VARNO_HSetBin(void* handle, const char* key, const char* field, const char* data, int length);
/* PUBLISH channel <length bytes of data>, binary safe. */
VARNO_API int VARNO_PublishBin(void* handle, const char* channel, const char* data, int length);

/* Opens a subscription connection (AUTH and SELECT as above). Returns 0 and
   the handle when the connection is open; otherwise non-zero and *handle
   null. */
VARNO_API int VARNO_SubscribeBeginEx(void** handle, const char* host, int port, const char* password, int db);
/* Subscribes to channel and returns 0 once the server has confirmed it
   (non-zero when no confirmation came within 5 s, or when the channel is
   already subscribed on this handle). From then on callback(0, data, length,
   context) runs on the delivery thread for every message, until
   VARNO_SubscribeEnd. Every message is delivered whole, also when it is longer
   than maxLength: the receiving side must cut what it cannot hold. flag is
   recorded and has no effect. When the connection is lost, the delivery
   thread reconnects by itself (about every 500 ms) and subscribes again to
   every channel; messages published while it was away are lost. */
VARNO_API int VARNO_SubscribeEx(void* handle, const char* channel, int flag, int maxLength, void* context,
                                RedisSubscribeCallback callback);
/* Stops the delivery thread (a callback that is running finishes first),
   closes the connection and frees the handle. Must not be called from a
   callback of the same handle (returns non-zero). */
VARNO_API int VARNO_SubscribeEnd(void* handle);

/* Pointer types of the entry points, for the binding that resolves them. */
typedef int (*PFN_VARNO_Init)(void);
typedef int (*PFN_VARNO_Free)(void);
typedef int (*PFN_VARNO_StartEx)(const char* host, int port, const char* password, int db, void** handle);
typedef int (*PFN_VARNO_Stop)(void* handle);
typedef int (*PFN_VARNO_HSetBin)(void* handle, const char* key, const char* field, const char* data, int length);
typedef int (*PFN_VARNO_PublishBin)(void* handle, const char* channel, const char* data, int length);
typedef int (*PFN_VARNO_SubscribeBeginEx)(void** handle, const char* host, int port, const char* password, int db);
typedef int (*PFN_VARNO_SubscribeEx)(void* handle, const char* channel, int flag, int maxLength, void* context,
                                     RedisSubscribeCallback callback);
typedef int (*PFN_VARNO_SubscribeEnd)(void* handle);

#ifdef __cplusplus
}
#endif

#endif
