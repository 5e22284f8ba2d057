/*
 * Opens a SQLite database and runs statements on it, handing values in and results out as text.
 * Open comes first, since the other members work on the connection it stores. Failures return
 * false with SQLite's message in `error`. Columns is built on Query and QuoteIdentifier.
 */
#include "sqlite_db.h"

#include "sqlite_statement.h"

namespace tevpack {

bool SqliteDb::Open(const std::string& path, bool create, std::string& error)
{
    sqlite3* handle = nullptr;
    const int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
    // Owned before the result is checked, because SQLite usually hands back a handle even when
    // opening fails, and that one must be closed too.
    db.reset(handle);
    if (rc != SQLITE_OK) {
        // The message belongs to the handle, so it is copied before the reset below closes it.
        error = "cannot open " + path + ": " + (handle ? sqlite3_errmsg(handle) : sqlite3_errstr(rc));
        db.reset();
        return false;
    }
    return true;
}

bool SqliteDb::Execute(const std::string& sql, std::string& error)
{
    char* message = nullptr;
    if (sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK)
        return true;
    error = message ? message : "SQLite failed";
    // SQLite allocated the message; freeing null does nothing.
    sqlite3_free(message);
    return false;
}

bool SqliteDb::Insert(const std::string& sql, const std::vector<std::string>& values, std::string& error)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    const SqliteStatement statement(raw);
    // SQL parameters count from 1, so values[0] goes to parameter 1.
    for (size_t i = 0; i < values.size(); ++i)
        sqlite3_bind_text(raw, static_cast<int>(i + 1), values[i].c_str(), static_cast<int>(values[i].size()),
                          SQLITE_TRANSIENT);
    // Only SQLITE_DONE counts as success, so a statement that yields a row is reported as failed.
    if (sqlite3_step(raw) != SQLITE_DONE) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

bool SqliteDb::Query(const std::string& sql, std::vector<std::vector<std::string>>& rows, std::string& error)
{
    rows.clear();
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    const SqliteStatement statement(raw);
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            const unsigned char* text = sqlite3_column_text(raw, i);
            row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
        }
        rows.push_back(std::move(row));
    }
    // The loop also ends on an error; `rows` then keeps what was read before it.
    if (rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db.get());
        return false;
    }
    return true;
}

bool SqliteDb::Columns(const std::string& table, std::vector<std::string>& names, std::string& error)
{
    std::vector<std::vector<std::string>> rows;
    if (!Query("PRAGMA table_info(" + QuoteIdentifier(table) + ")", rows, error))
        return false;
    names.clear();
    // Column 1 of table_info is the name, after the column's number. An unknown table gives no
    // rows, hence success with no names.
    for (const auto& row : rows)
        names.push_back(row.at(1));
    return true;
}

std::string QuoteIdentifier(const std::string& name)
{
    std::string quoted = "\"";
    // For example, a"b becomes "a""b".
    for (char c : name) {
        quoted += c;
        if (c == '"')
            quoted += '"';
    }
    return quoted + "\"";
}

} // namespace tevpack
