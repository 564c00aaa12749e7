// pelmo: the relational database pool library of the data server, over
// MariaDB Connector/C (any MySQL-compatible server).
//
// A pool is opened with its connection data (PELMO_OpenPelmo), started
// (PELMO_StartWork), optionally made the default pool (PELMO_SetDefaultPelmo)
// and used through record sets (CDBRecdset.h). Pools are named by 32-bit
// handles that are never 0. Every function may be called from any thread.
//
// Connections talk to the server in the gbk character set, the code page of
// the program's narrow texts: statements are sent in it and texts come back
// in it, whatever the server stores. Each connection waits at most 5 seconds
// to connect and 60 seconds for any one read or write.
#ifndef PELMO_PELMO_H
#define PELMO_PELMO_H

#define PELMO_API __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Prepares the client library; flag is accepted and not needed. Returns 0,
// or non-zero when the client library cannot be initialised.
PELMO_API int PELMO_Initialize(int flag);

// Stops and closes every pool that is still open. Returns 0.
PELMO_API int PELMO_UnInitialize(void);

// Opens a pool (no connection is made yet) and returns its handle, or 0 when
// a text is null, the address, database or user is empty, or the port is not
// 1 to 65535. flag is accepted and not needed.
PELMO_API int PELMO_OpenPelmo(const char* address, const char* database, const char* user,
                              const char* password, int port, int flag);

// Starts the pool's work: it connects its first connection. Returns 0 when
// that succeeded (or the pool works already), non-zero otherwise (unknown
// handle, or the server cannot be reached or refuses the login).
// minConnections is how many idle connections the pool keeps open,
// maxConnections how many connections it has open at most (at least 1);
// further connections are made one at a time as record sets need them, so
// step is accepted and not needed. A record set that finds all connections
// busy waits up to 30 seconds for one.
PELMO_API int PELMO_StartWork(int handle, int minConnections, int maxConnections, int step);

// Makes the pool the one that record sets constructed with pool 0 use.
// Returns 0, or non-zero for an unknown handle.
PELMO_API int PELMO_SetDefaultPelmo(int handle);

// Ends the pool's work: its idle connections are closed, record sets fail to
// open on it until it is started again. Returns 0, or non-zero for an unknown
// handle.
PELMO_API int PELMO_StopWork(int handle);

// Stops the pool when it works and forgets its handle; when it was the
// default pool, no default pool remains. Returns 0, or non-zero for an
// unknown handle.
PELMO_API int PELMO_ClosePelmo(int handle);

#ifdef __cplusplus
}
#endif

#endif
