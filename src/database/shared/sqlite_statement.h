#pragma once

// The owner of a prepared SQLite statement, for every program of the tree
// that reads a database: the engine, the hosts, tevsetup and tevpack (which
// is also a native Linux program). Header-only and with nothing but SQLite's
// own header, so that each uses this one; the folder goes on the include
// path with SQLite itself.

#include <sqlite3.h>

#include <memory>

// Finalized when it goes out of scope, unless the caller finalizes it first
// (release()) to read the answer.
struct SqliteFinalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using SqliteStatement = std::unique_ptr<sqlite3_stmt, SqliteFinalize>;
