/*
 * Creates, reads and damages SQLite files for tests. After a successful open each helper closes
 * its connection before it returns, so the engine does not meet a lock left by a helper. The
 * readers report failure through their result rather than failing the test, which lets an
 * assertion show what was found.
 */
#include "support/test_database.h"

#include "common/strings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

void CreateDatabase(const std::wstring& path, const std::string& sql)
{
    // sqlite3_open creates a missing file; otherwise the statements run on the existing content.
    // The ASSERT_ macros return only from this function, so the calling test goes on after a
    // failure.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(WideToUtf8(path).c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
    // Copied because sqlite3_free releases the text. The connection is closed before the last
    // assertion can return early.
    const std::string message = error ? error : "";
    sqlite3_free(error);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

std::string QueryText(const std::wstring& path, const std::string& query)
{
    sqlite3* db = nullptr;
    std::string result = "<none>";
    if (sqlite3_open_v2(WideToUtf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            result = text ? reinterpret_cast<const char*>(text) : "";
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return result;
}

std::vector<std::string> QueryRows(const std::wstring& path, const std::string& query)
{
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(WideToUtf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, query.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::string row;
                for (int column = 0; column < sqlite3_column_count(statement); ++column) {
                    const unsigned char* text = sqlite3_column_text(statement, column);
                    row += (column ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "<null>");
                }
                rows.push_back(row);
            }
        } else {
            // A query that does not compile gives one error row, so it cannot pass for an empty
            // result.
            rows.push_back(std::string("<error> ") + sqlite3_errmsg(db));
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return rows;
}

void CorruptTable(const std::wstring& path, const std::string& table)
{
    const long pageSize = std::stol(QueryText(path, "PRAGMA page_size"));
    const long rootPage = std::stol(QueryText(path, "SELECT rootpage FROM sqlite_master WHERE name='" + table + "'"));
    std::fstream file(std::filesystem::path(path), std::ios::in | std::ios::out | std::ios::binary);
    // Pages are numbered from 1: with 4096-byte pages, root page 3 starts at (3 - 1) * 4096 =
    // 8192.
    file.seekp((rootPage - 1) * pageSize);
    const std::string garbage(static_cast<size_t>(pageSize), '\xFF');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    ASSERT_TRUE(file.good());
}
