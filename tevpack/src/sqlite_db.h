#pragma once

#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

namespace tevpack {

// The few SQLite calls tevpack needs, each statement finalized on every way out.
class SqliteDb {
public:
    // Read-only unless `create`; a missing file is never created by reading.
    bool Open(const std::string& path, bool create, std::string& error);

    bool Execute(const std::string& sql, std::string& error);
    // Runs `sql` with `values` bound as texts, in order.
    bool Insert(const std::string& sql, const std::vector<std::string>& values, std::string& error);
    // Every row of `sql`, each column as text (NULL as empty).
    bool Query(const std::string& sql, std::vector<std::vector<std::string>>& rows, std::string& error);
    // The column names of `table`, in stored order.
    bool Columns(const std::string& table, std::vector<std::string>& names, std::string& error);

private:
    struct Close {
        void operator()(sqlite3* db) const { sqlite3_close(db); }
    };
    std::unique_ptr<sqlite3, Close> db;
};

// An identifier quoted for SQL: "name" with inner quotes doubled.
std::string QuoteIdentifier(const std::string& name);

} // namespace tevpack
