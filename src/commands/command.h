#pragma once

// The one header a command library includes.

#include "common/tev_api.h"
#include "engine/controller.h"
#include "filesystem/path.h"
#include "logging/log_appender.h"
#include "properties/tev_property.h"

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

// Entry points a command library exports with C linkage (undecorated names):
//
//   "GetCommandObject" (required): fills `commands` with new objects, in the
//     order they are to be performed; the engine owns them from the return on
//     and deletes them through the virtual destructor. `number` is the
//     library's own number from the CommandLib table; `arguments` one row of
//     the command's table without its sequenceNum. Answers 0 on success.
//   "SetTEVController", "SetLogger" (optional): called once per operation,
//     before the first GetCommandObject of that operation; libraries stay
//     loaded between operations, so keep the latest values.
extern "C" {
typedef int32_t (*GetCommandObjectFunction)(int32_t number, std::vector<std::wstring>& arguments,
                                            LogAppender* logger, TEVProperty* properties,
                                            std::vector<TEVCommand*>& commands);
typedef void (*SetTEVControllerFunction)(TEVController* controller);
typedef void (*SetLoggerFunction)(LogAppender* logger);
}
