/*
 * Binds command IDs to their libraries and asks those libraries for command objects.
 * LoadCommandLibraries fills commandLibraries from the open database; CreateCommandObjects then
 * looks up currentCommandId there for each argument row, so the load has to come first. Before a
 * library makes objects, InitCommandLibrary hands it the controller and logger. What those library
 * calls throw is logged and turned into a status or a false answer.
 */
#include "engine/tev_engine.h"

#include "commands/command_calls.h"
#include "libraries/library_manager.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/library.h"

#include "database/sqlite_text.h"

void TEVEngine::LoadCommandLibraries()
{
    auto readRow = [](sqlite3_stmt* row, void* context) -> int {
        TEVEngine& engine = *static_cast<TEVEngine*>(context);
        const std::string commandId = ColumnText(row, 0);
        CommandLibraryEntry entry;
        entry.libraryFile = ColumnText(row, 1) + ".dll";
        entry.number = sqlite3_column_int(row, 2);
        // A row whose library is missing or named by a path is logged but still stored, and the
        // read goes on. If an ID occurs twice, the row read last wins.
        engine.commandLibraries[commandId] = entry;
        if (!LibraryManager::isPlainName(entry.libraryFile)) {
            engine.logger->LogCodeFormat(level::kHandled, code::DS070,
                                         text::kLibraryNameIsPath,
                                         entry.libraryFile.c_str(), commandId.c_str());
        } else if (!LibraryManager::instance().findLibrary(entry.libraryFile)) {
            engine.logger->LogCodeFormat(level::kHandled, code::DF012,
                                         text::kLibraryNotFound,
                                         entry.libraryFile.c_str(), commandId.c_str());
        }
        return 0;
    };
    database.ForEachRow("CommandLib", readRow, "", this);
}

// False means the library could not be asked at all: HandleArguments then answers 1 and ends the
// walk, even in an Uninstall. True with a nonzero status is a failed request, which an Uninstall
// walks past.
bool TEVEngine::CreateCommandObjects(std::vector<std::wstring>& arguments, int32_t& status,
                                     std::vector<TEVCommand*>& commands)
{
    const CommandLibraryEntry& entry = commandLibraries[currentCommandId];
    const auto getCommandObject = ProcedureAs<GetCommandObjectFunction>(
        LibraryManager::instance().getProcedure(entry.libraryFile, "GetCommandObject"));
    if (getCommandObject == nullptr) {
        logger->LogCodeFormat(level::kHandled, code::DS010,
                              text::kNoGetCommandObject,
                              entry.libraryFile.c_str(), currentCommandId.c_str());
        return false;
    }
    // Nothing of the standard library crosses to a library of another toolchain.
    if (!LibraryToolchainAgrees(entry.libraryFile))
        return false;
    // Clearing drops the pointers without deleting the objects, so the list passed in must not own
    // any; HandleArguments passes that of a new batch.
    commands.clear();
    // Set anew for each argument row, because ExecuteCommand reads it before Perform: without this
    // export the engine writes the journal entry itself.
    currentLibraryJournals =
        LibraryManager::instance().getProcedure(entry.libraryFile, kTEVCommandLibraryJournalsName) != nullptr;
    // A library that could not take this operation's controller and logger
    // would hand out objects that use an earlier operation's: it is not asked.
    if (!InitCommandLibrary(entry.libraryFile)) {
        status = 1;
        return true;
    }
    std::string reason;
    if (!CallGuarded([&] { status = getCommandObject(entry.number, arguments, logger, &properties, commands); },
                     reason)) {
        // The objects it made before it threw are the caller's to delete.
        logger->LogCodeFormat(level::kCommand, code::DW063, text::kGetCommandObjectThrew,
                              entry.libraryFile.c_str(), currentCommandId.c_str(), reason.c_str());
        status = 1;
    } else if (status != 0) {
        logger->LogCodeFormat(level::kCommand, code::DW063, text::kGetCommandObjectFailed,
                              entry.libraryFile.c_str(), currentCommandId.c_str(), status);
    }
    return true;
}

bool TEVEngine::InitCommandLibrary(const std::string& libraryFile)
{
    // The second member is false when the name is already in the set, so later steps of the same
    // library skip both calls.
    if (!initializedLibraries.insert(libraryFile).second)
        return true;
    LibraryManager& libraries = LibraryManager::instance();
    if (const auto loaded = libraries.Libraries().find(libraryFile); loaded != libraries.Libraries().end())
        logger->LogFormat(level::kDetail, text::kLibraryLoaded, libraryFile.c_str(),
                          loaded->second.fullPath.c_str());
    // Names the call under way for the failure message. If SetLogger throws, the next try calls
    // SetTEVController again as well.
    const char* entryPoint = "SetTEVController";
    std::string reason;
    const bool given = CallGuarded(
        [&] {
            if (const auto setController = ProcedureAs<SetTEVControllerFunction>(
                    libraries.getProcedure(libraryFile, "SetTEVController")))
                setController(controller);
            entryPoint = "SetLogger";
            if (const auto setLogger = ProcedureAs<SetLoggerFunction>(libraries.getProcedure(libraryFile, "SetLogger")))
                setLogger(logger);
        },
        reason);
    if (given)
        return true;
    // Not initialised: the library's next step tries again.
    initializedLibraries.erase(libraryFile);
    logger->LogCodeFormat(level::kCommand, code::DW063, text::kLibraryEntryThrew, libraryFile.c_str(),
                          currentCommandId.c_str(), entryPoint, reason.c_str());
    return false;
}
