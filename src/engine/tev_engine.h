#pragma once

#include "commands/command_library_entry.h"
#include "database/database_handler.h"
#include "engine/progress_range.h"
#include "filesystem/file_operations.h"
#include "journal/journal.h"
#include "logging/engine_log_filter.h"
#include "tev/property.h"
#include "tev/property_map.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

class LogAppender;
class PendingCommonDatabase;
class TEVCommand;
class TEVController;

enum EngineMode : int32_t {
    Install = 0,
    Reinstall = 1,
    Uninstall = 2,
};

// What the uninstall database needs to know of one performed step.
struct UninstallRecord {
    int32_t sequenceNumber = 0;
    std::string commandId;
    std::vector<std::wstring> arguments;
};

// All state of one payload operation. An export builds one on its stack,
// runs DoPayloadOperation once and destroys it; nothing outlives the call
// but the process-wide registries.
class TEVEngine {
public:
    TEVEngine(TEVController* controller, LogAppender& logAppender, const std::wstring& payloadLocation,
              const PropertyMap& properties, const std::vector<std::wstring>& upgradeCodes);
    TEVEngine(TEVController* controller, LogAppender& logAppender, const std::wstring& payloadCode,
              const PropertyMap& properties);
    TEVEngine(const TEVEngine&) = delete;
    TEVEngine& operator=(const TEVEngine&) = delete;

    // Deletes the commands still held, newest first.
    virtual ~TEVEngine();

    // Performs `command` (owned from this call on) and keeps it, or reports
    // and deletes it.
    virtual int ExecuteCommand(TEVCommand* command, bool& failed);
    virtual bool UnusedSlot2(std::wstring& first, std::wstring& second);
    virtual bool UnusedSlot3();
    virtual bool RunSequence(const std::wstring& databasePath);
    virtual bool Rollback();
    virtual bool Commit();
    virtual bool CreateUninstallDataBase(int32_t commandCount);
    // Rewrites ExecuteSeq of an uninstall database; null means `database`.
    virtual bool RebuildUninstallSequence(DatabaseHandler* target = nullptr);
    virtual bool ExtractAssets(bool& extracted);
    virtual bool InstallPayload();
    virtual bool UninstallPayload();
    virtual bool ArchivePatchFiles();
    virtual int OpenDatabase(const std::wstring& path);
    virtual void CloseDatabase();
    virtual bool SetDeterminedProperties() = 0;
    virtual bool SetPayloadProperty() = 0;
    virtual bool CachePayload();
    virtual bool CleanupAssets(bool cachingFailed);
    virtual bool PrepareInstallFromCache();

    bool DoPayloadOperation();
    bool EnsureInstallDir();
    int OpenPayloadDatabase();
    bool GetInstallDatabasePath(std::wstring& path);
    bool GetUninstallDatabasePath(std::wstring& path, bool common);
    bool GetPayloadCode(std::wstring& code, bool lookupAllowed);
    // The payload code known so far and every upgrade code, each reported
    // when it cannot name a payload; false when one was refused.
    bool CheckPayloadCodes();
    // False, reported, when the database file exists and is damaged; a
    // missing one is left to whoever opens it.
    bool IsSoundDatabase(const std::wstring& path);
    // True, reported, when one of the engine's own folders would be reached
    // through a link: it is then neither made, filled, walked nor deleted.
    bool IsReachedThroughLink(const std::wstring& folder);
    // Reads `name` from the Property table of the file at `path`, or of the
    // mode's payload database when `path` is null; stores it expanded.
    bool ReadPropertyFromDatabase(const std::wstring& name, std::wstring& value, const std::wstring* path = nullptr);
    // "installFromCache" read as a decimal integer; 0 when absent or no number.
    int GetInstallFromCache();
    // Uninstalls the payloads named by upgradeCodes before the install runs.
    bool UpgradeOlderPayloads();
    bool SetPayloadCode(const std::wstring& code);
    // A common uninstall run: removes from `database` the steps it completed
    // (uninstallRecords), each found again by command and arguments, in one
    // write transaction.
    void RemoveCompletedRetries();

    // Folder tokens (see properties/folder_tokens.h).
    bool DetermineFolderToken(const std::wstring& name);

    // Conditions of ExecuteSeq steps (see commands/conditions.cpp).
    bool EvaluateCondition(int32_t number);

    // Assets, the payload cache and patch files (see assets/*.cpp).
    int32_t ExtractAssetArchives();
    uint64_t GetTotalAssetSize();
    // Kinds 0 and 2 below the common installers folder, kind 1 on the
    // installation folder's volume, each followed by the payload code.
    // False (reported) without a payload code: the folder would be the one
    // that holds every payload's assets.
    bool GetAssetFolder(int kind, std::wstring& folder);
    // The payload code's ASCII letters and digits; empty when there is no code.
    std::string GetAssetKey();
    bool RestorePatchFiles();

    // Command libraries (see commands/command_libraries.cpp).
    void LoadCommandLibraries();
    // False when the library or its GetCommandObject is missing (reported);
    // otherwise `status` is the library's answer, or 1 when the library threw
    // (reported). `commands` may hold objects in either case.
    bool CreateCommandObjects(std::vector<std::wstring>& arguments, int32_t& status,
                              std::vector<TEVCommand*>& commands);
    // Gives the library the controller and the logger once per operation;
    // false (reported) when one of its entry points threw.
    bool InitCommandLibrary(const std::string& libraryFile);
    // False (reported once per operation) when the library's toolchain tag
    // differs from the engine's; a library without a tag is used, reported.
    bool LibraryToolchainAgrees(const std::string& libraryFile);
    // The commands whose failed deletions an uninstall keeps for a later
    // attempt in the common uninstall database; filled on first use.
    const std::set<std::string>& RetryCommandIds();

    // Members, in the order the engine's layout keeps them.
    TEVController* controller;
    EngineLogFilter logFilter;
    uint64_t totalAssetSize;
    int32_t currentSequenceNum;
    EngineLogFilter* logger;
    bool hasPayloadPath;
    std::wstring payloadPath;
    std::wstring payloadCode;
    TEVProperty properties;
    std::vector<TEVCommand*> performedCommands;
    std::vector<UninstallRecord> uninstallRecords;
    std::set<std::string> retryCommandIds;
    std::vector<std::wstring> upgradeCodes;
    std::vector<std::wstring> filesToDelete;
    DatabaseHandler database;
    std::string currentCommandId;
    std::map<std::string, CommandLibraryEntry> commandLibraries;
    EngineMode mode;
    int32_t rowsProcessed;
    ProgressRange progress;
    bool is64BitProcessor;
    bool isPatchPayload;
    bool isCommonUninstall;
    std::set<std::string> initializedLibraries;
    // Libraries whose toolchain tag was compared in this operation, and the verdict.
    std::map<std::string, bool> toolchainVerdicts;
    // The asset folders, by kind, that this operation made or took over as
    // its cache; the clean-up at its end deletes these and nothing else.
    std::wstring ownedAssetFolders[3];
    // What the backup folders held before any command ran.
    BackupSnapshot backupsBefore;

private:
    void FinishConstruction();
    int HandleStep(sqlite3_stmt* row);
    int HandleArguments(sqlite3_stmt* row);
    int WalkSteps(const std::string& clause);
    void BeginAssetProgress();
    int ExtractAsset(sqlite3_stmt* row, int32_t& count, void* progressContext);
    bool SettleCommands(bool rollBack);
    bool WriteUninstallDatabase(int32_t count);
    std::wstring UninstallTemplatePath();
    // Opens (creating it from the template when missing) the common uninstall
    // database, begins its write transaction and merges uninstallRecords in.
    bool PrepareCommonDatabase(PendingCommonDatabase& common);

    bool FillUninstallDatabase(DatabaseHandler& db, const std::wstring& target, bool common, int32_t count);
    void ReportPosition();
    // Undoes what interrupted operations left half done; the lock is held.
    void RecoverInterruptedOperations();
    // Creates this operation's journal and makes it the one libraries write
    // to; without it (reported) the operation goes on as before journals.
    // False (reported) when the journal folder belongs to someone untrusted.
    bool OpenJournal();
    // Removes from the backup folders what this operation left there.
    void CleanupBackups();

    // Reports `code` when it cannot be a file name or, for an install, names
    // the common uninstall payload.
    bool IsAcceptedPayloadCode(const std::wstring& code, const char* role);

    // Set while the payload code is being read from a database.
    bool lookingUpPayloadCode = false;
    // Set once the payload's code was refused: it is reported once, and
    // nothing named after it is made.
    bool payloadCodeRefused = false;
    // Set once a command was dropped because the host asked to stop.
    bool terminationHonoured = false;

public:
    // What this operation changes, written before each change; see
    // journal/journal.h.
    journal::Journal operationJournal;
    // Whether the library of the step being run writes its own changes to
    // the journal (it exports TEVCommandLibraryJournals).
    bool currentLibraryJournals = false;
    // Appends `entry`; false, reported, when it could not reach the disk and
    // the change it names must not be made. True without a journal.
    bool WriteJournal(const journal::Entry& entry);
    // Set when the operation was kept with something of it scheduled for the
    // system's next start (a file held open replaced or deleted then).
    bool restartRequired = false;
};

// The one concrete engine: folder tokens from the Windows shell, assets
// from zip archives.
class TEVEngineWin : public TEVEngine {
public:
    using TEVEngine::TEVEngine;
    ~TEVEngineWin() override;

    bool ExtractAssets(bool& extracted) override;
    bool SetDeterminedProperties() override;
    bool SetPayloadProperty() override;
};
