// CDBRecdset: one statement run on a pool of the pelmo library, with the rows
// it returned.
//
// Open borrows a connection of the pool, runs the statement, stores every
// row it returned and gives the connection back, so a record set holds no
// connection while its rows are read. A record set is used by one thread at
// a time.
#ifndef PELMO_CDBRECDSET_H
#define PELMO_CDBRECDSET_H

#include "libs/pelmo/pelmo.h"

struct st_mysql_res;

class PELMO_API CDBRecdset {
public:
    // pool: the handle of a pool, or 0 for the default pool.
    explicit CDBRecdset(int pool);
    virtual ~CDBRecdset();
    CDBRecdset(const CDBRecdset&) = delete;
    CDBRecdset& operator=(const CDBRecdset&) = delete;

    // Runs statement as given. Returns true when it ran; a query then stands
    // at its first row (IsEOF when it returned none), any other statement at
    // the end. Returns false, and does nothing, when the pool is unknown or
    // not working or the statement is null or empty; false also when no
    // connection could be had or the server refused the statement. A record
    // set that is open is closed first. flag is accepted and not needed: the
    // server's answer tells whether rows came back.
    bool Open(const char* statement, bool flag);

    // True when no row is current.
    bool IsEOF();

    // The text of the column (name compared without case) in the current
    // row; "" for NULL, an unknown column or no current row. Valid until the
    // record set moves, closes or opens again.
    const char* GetString(const char* column);

    // Copies at most size bytes of the column's text into buffer and ends it
    // with a NUL (at buffer[size] at the latest), without cutting a gbk
    // character in two. Returns false, writing nothing, for a null buffer, a
    // negative size, an unknown column or no current row.
    bool GetString(const char* column, char* buffer, int size);

    // The column as a 32-bit integer: its leading decimal number, 0 for NULL,
    // non-numeric text, an unknown column or no current row; a value outside
    // 32 bits keeps its low 32 bits.
    long GetLong(const char* column);

    // Advances count rows (at least one). Returns true when a row is current
    // afterwards.
    bool MoveNext(int count);

    // Releases the rows. Returns true when the record set was open.
    bool Close();

private:
    int FindColumn(const char* column);

    int m_pool;
    bool m_open;
    st_mysql_res* m_result;
    char** m_row;
};

#endif
