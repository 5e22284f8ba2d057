#pragma once

#include "common/strings.h"
#include "sqlite_statement.h"

#include <sqlite3.h>

#include <cstdarg>
#include <memory>
#include <string>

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

// A column of the current row as UTF-8 text, or as UTF-16 (read as WTF-8,
// so that what the engine stored comes back unit for unit); NULL reads as
// empty.
inline std::string ColumnText(sqlite3_stmt* row, int column)
{
    const unsigned char* text = sqlite3_column_text(row, column);
    return text ? reinterpret_cast<const char*>(text) : std::string();
}

inline std::wstring ColumnWide(sqlite3_stmt* row, int column)
{
    const unsigned char* text = sqlite3_column_text(row, column);
    return text ? Wtf8ToWide(reinterpret_cast<const char*>(text)) : std::wstring();
}
