#pragma once

// The command base class that command libraries derive from, and the
// records a command writes into the uninstall database. A library includes
// tev/library.h, which includes this.

#include "tev/api.h"
#include "tev/log_appender.h"
#include "tev/path.h"

#include <cstdint>
#include <list>
#include <string>
#include <vector>

// A row a command describes for the uninstall database: `table` is a command
// ID (then `values` is the SQL value list of its argument columns) or exactly
// "Condition" (then `values` is the condition guarding the next command row).
struct UninstallDBQuery {
    std::string table;
    std::string values;
};

// Base class of every command object.
//
// Life of a command object in the engine:
//   received from GetCommandObject  -> owned by the engine
//   SetInstallSequenceNumber, Perform
//     false -> deleted at once
//     true  -> kept; its uninstall rows are read after the sequence
//   Rollback -> deleted at once        Commit -> deleted with the engine
// Objects are always deleted through the virtual destructor, so the
// library that made one also frees it. The destructor may throw: the engine
// reports that and goes on.
class TEV_API TEVCommand {
public:
    explicit TEVCommand(LogAppender& logger);
    TEVCommand(const TEVCommand& other);
    virtual ~TEVCommand() noexcept(false);

    bool Perform();
    bool Rollback();
    bool Commit();

    virtual std::string GetCommandName() = 0;
    // Appends {table, values} from the two-string form when that answers true.
    virtual bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries);
    virtual bool GetUnistallDBQueryString(std::string& table, std::string& values);
    virtual void SetInstallSequenceNumber(uint32_t sequenceNumber);
    virtual uint32_t GetInstallSequenceNumber() const;
    virtual bool GetTargetFileName(FileSystemPath& target) const;
    virtual bool GetDBQueryString(std::list<UninstallDBQuery>& queries);
    virtual LogAppender& GetLogger() const;
    virtual bool DoPerform() = 0;
    virtual bool DoRollback() = 0;
    virtual bool DoCommit() = 0;

protected:
    LogAppender* logger;
    bool performed;
    uint32_t installSequenceNumber;
};

// Appends to an SQL value list, as the engine writes the values of its own
// rows: a comma unless `values` is empty, then `text` in UTF-8 as an SQL
// text literal with its single quotes doubled. The UTF-16 form converts
// first, losing nothing: a surrogate without its partner (Windows allows
// them in names and values) is written as the three bytes of its code point
// (WTF-8), and the engine hands the row's argument back with that same
// unit. Build the `values` of an UninstallDBQuery with these, never by
// hand: the engine puts the list into its INSERT as it stands.
TEV_API void TEVAppendSqlText(std::string& values, const std::wstring& text);
TEV_API void TEVAppendSqlText(std::string& values, const std::string& utf8);
// Appends a comma unless `values` is empty, then NULL.
TEV_API void TEVAppendSqlNull(std::string& values);
