#pragma once

#include "database/database_handler.h"
#include "tev/command.h"

#include <list>
#include <string>
#include <vector>

// Appends "," (unless `values` is empty) and `text` as an SQL text literal
// with its single quotes doubled.
void AppendQuotedValue(std::string& values, const std::string& text);
// The same with `text` in WTF-8 (common/strings.h), which ColumnWide reads
// back unit for unit.
void AppendQuotedValue(std::string& values, const std::wstring& text);

// Appends the standard base64 text (RFC 4648 alphabet, "=" padding) of `bytes`.
void EncodeBase64(const std::string& bytes, std::string& out);

// Rewrites each "Condition" record of a command's uninstall rows into one
// record per sub-condition, each a quoted value list: a==b&&c!=d becomes
// 'a','==','b','&&' and 'c','!=','d',''.
void SplitConditionQueries(std::list<UninstallDBQuery>& queries);

// `format`, a fixed message text, with " %ls" after it for the system's
// error of the call that failed (GetLastErrorText).
std::wstring WithErrorText(const wchar_t* format);

// The files SQLite may keep beside a database while it writes to it.
std::vector<std::wstring> SqliteSideFiles(const std::wstring& database);

// A database file written beside its target, removed on every way out
// unless it was moved into place, with SQLite's side files.
class UnpublishedFile {
public:
    explicit UnpublishedFile(std::wstring path) : path(std::move(path)) {}
    ~UnpublishedFile();
    UnpublishedFile(const UnpublishedFile&) = delete;
    UnpublishedFile& operator=(const UnpublishedFile&) = delete;
    void Published() { path.clear(); }

private:
    std::wstring path;
};

// The common uninstall database while an operation's records wait in its
// open write transaction:
//   closed  --TEVEngine::PrepareCommonDatabase-->  BEGIN IMMEDIATE, read and
//                                                  rebuilt, not committed
//   open    --Publish-------------------------->  committed, closed
//   open    --destroyed------------------------>  rolled back, closed; a file
//                                                  this operation created from
//                                                  the template is removed
class PendingCommonDatabase {
public:
    explicit PendingCommonDatabase(LogAppender* logger) : db(logger) {}
    ~PendingCommonDatabase();
    PendingCommonDatabase(const PendingCommonDatabase&) = delete;
    PendingCommonDatabase& operator=(const PendingCommonDatabase&) = delete;

    bool Publish();

    DatabaseHandler db;
    std::wstring createdFile;
};
