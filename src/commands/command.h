#pragma once

#include "common/tev_api.h"
#include "logging/log_appender.h"

#include <cstdint>
#include <list>
#include <string>

class FileSystemPath;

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
// library that made one also frees it.
class TEV_API TEVCommand {
public:
    explicit TEVCommand(LogAppender& logger);
    TEVCommand(const TEVCommand& other);
    virtual ~TEVCommand();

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
