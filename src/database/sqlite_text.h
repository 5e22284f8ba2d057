#pragma once

#include <sqlite3.h>

#include <cstdarg>
#include <memory>

// A text made by SQLite's formatter, released with sqlite3_free.
struct SqliteFree {
    void operator()(char* text) const { sqlite3_free(text); }
};
using SqliteText = std::unique_ptr<char, SqliteFree>;

inline SqliteText SqliteFormat(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    SqliteText text(sqlite3_vmprintf(format, arguments));
    va_end(arguments);
    return text;
}

// A prepared statement, finalized when it goes out of scope unless the
// caller finalizes it first and reads the answer.
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;
