/*
 * Runs one statement on a registered pool and exposes the rows it returned through a cursor. Open
 * finds the pool in PelmoRegistry, borrows a connection, copies the whole result to the client and
 * gives the connection back before any row is read. m_result then holds the rows and m_row the
 * current one. The getters locate columns through FindColumn, MoveNext advances m_row, and Close,
 * also run by Open and the destructor, frees the rows.
 */
#include "libs/pelmo/CDBRecdset.h"

#include "libs/pelmo/PelmoPool.h"
#include "libs/pelmo/PelmoRegistry.h"

#include <mysql.h>
#include <strings.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// Length of the longest prefix of text, at most limit bytes, that ends on a
// gbk character boundary (a byte from 0x81 leads a two-byte character).
size_t GbkPrefixLength(const char* text, size_t limit)
{
    size_t length = 0;
    while (text[length] != '\0') {
        // A byte of 0x81 or more counts as a lead byte only when another byte follows it, so a
        // lone lead byte just before the NUL is taken as one byte.
        const bool leadByte = static_cast<unsigned char>(text[length]) >= 0x81 && text[length + 1] != '\0';
        const size_t width = leadByte ? 2 : 1;
        // Stops before a character that would pass the limit: for "a" followed by a two-byte
        // character and limit 2, length goes from 0 to 1, then 1 + 2 > 2 ends it at 1.
        if (length + width > limit) {
            break;
        }
        length += width;
    }
    return length;
}

}  // namespace

CDBRecdset::CDBRecdset(int pool) : m_pool(pool), m_open(false), m_result(nullptr), m_row(nullptr)
{
}

CDBRecdset::~CDBRecdset()
{
    Close();
}

bool CDBRecdset::Open(const char* statement, bool flag)
{
    Close();
    if (statement == nullptr || *statement == '\0') {
        return false;
    }
    std::shared_ptr<PelmoPool> pool = PelmoRegistry::Instance().Find(m_pool);
    if (pool == nullptr || !pool->IsWorking()) {
        return false;
    }
    MYSQL* connection = pool->Borrow();
    if (connection == nullptr) {
        return false;
    }
    bool ran = mysql_real_query(connection, statement, std::strlen(statement)) == 0;
    MYSQL_RES* result = nullptr;
    // A field count above zero means the statement produced columns. mysql_store_result then
    // copies every row to the client, which lets the connection go back before the rows are read.
    if (ran && mysql_field_count(connection) > 0) {
        result = mysql_store_result(connection);
        ran = result != nullptr;
    }
    pool->Return(connection);
    if (!ran) {
        return false;
    }
    m_open = true;
    m_result = result;
    m_row = result != nullptr ? mysql_fetch_row(result) : nullptr;
    return true;
}

bool CDBRecdset::IsEOF()
{
    return m_row == nullptr;
}

int CDBRecdset::FindColumn(const char* column)
{
    if (m_result == nullptr || m_row == nullptr || column == nullptr) {
        return -1;
    }
    const unsigned int count = mysql_num_fields(m_result);
    const MYSQL_FIELD* fields = mysql_fetch_fields(m_result);
    for (unsigned int i = 0; i < count; ++i) {
        if (strcasecmp(fields[i].name, column) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

const char* CDBRecdset::GetString(const char* column)
{
    const int index = FindColumn(column);
    if (index < 0 || m_row[index] == nullptr) {
        return "";
    }
    return m_row[index];
}

bool CDBRecdset::GetString(const char* column, char* buffer, int size)
{
    if (buffer == nullptr || size < 0) {
        return false;
    }
    const int index = FindColumn(column);
    if (index < 0) {
        return false;
    }
    const char* text = m_row[index] != nullptr ? m_row[index] : "";
    const size_t length = GbkPrefixLength(text, static_cast<size_t>(size));
    std::memcpy(buffer, text, length);
    buffer[length] = '\0';
    return true;
}

long CDBRecdset::GetLong(const char* column)
{
    const char* text = GetString(column);
    const long long value = std::strtoll(text, nullptr, 10);
    // Keeps the low 32 bits: for the text "4294967297", strtoll gives 4294967297 and the result is
    // 1.
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

bool CDBRecdset::MoveNext(int count)
{
    if (m_result == nullptr) {
        return false;
    }
    // A count below 1 is taken as 1, and the loop stops early once the rows run out.
    for (int i = 0; i < (count < 1 ? 1 : count) && m_row != nullptr; ++i) {
        m_row = mysql_fetch_row(m_result);
    }
    return m_row != nullptr;
}

bool CDBRecdset::Close()
{
    const bool wasOpen = m_open;
    if (m_result != nullptr) {
        mysql_free_result(m_result);
    }
    m_open = false;
    m_result = nullptr;
    m_row = nullptr;
    return wasOpen;
}
