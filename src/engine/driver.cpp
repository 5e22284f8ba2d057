// The payload operation driver: the order of the phases for each mode.
//
//   OperationStarted
//   the machine's operation lock, waited for while the controller lets it;
//                 without it (cancelled, a system failure): OperationFinished(false)
//                 and nothing else, not even the backup clean-up, whose
//                 folders the other operation may still be using
//   recovery of interrupted operations, then this operation's journal
//   preparation   SetDeterminedProperties, CheckPayloadCodes
//                 -> PrepareInstallFromCache -> Install.db checked whole
//                 -> ExtractAssets -> GetPayloadCode   (each only after success)
//   Install       UpgradeOlderPayloads, snapshot, then as Reinstall
//   Reinstall     CachePayload (non-empty "cachePayload", success so far)
//                 or InstallPayload ("installFromCache" not 2, success so far)
//   Uninstall     EnsureInstallDir, UninstallPayload   (preparation ignored
//                 but for refused codes)
//   CloseDatabase, CreateUninstallDataBase (its success is the commit point),
//   Commit + filesToDelete | Rollback,
//   ArchivePatchFiles, CleanupAssets, OperationFinished
//   backup clean-up, then the journal ends ("committed" or "rolled back")
//
// An exception skips everything after it up to the backup clean-up, and
// the host hears no OperationFinished. The commands performed so far are
// neither rolled back nor committed: once they are deleted (and let go of
// what they hold), the journal undoes what they changed, or, past the
// commit point, finishes it, as a recovery would; what it cannot do stays
// in the journal, with the backups it names, for the next recovery.

#include "engine/tev_engine.h"

#include "commands/command_calls.h"
#include "engine/operation_lock.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/restart_operations.h"
#include "journal/entry_checks.h"
#include "journal/recovery.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <exception>
#include <optional>
#include <stdexcept>

namespace {
const std::wstring kProcessorFamily = L"ProcessorFamily";
const std::wstring kX64 = L"x64";
const std::wstring kCachePayload = L"cachePayload";
const std::wstring kCustomizedPatch = L"CustomizedPatch";
const std::wstring kInstallDir = L"INSTALLDIR";
const std::wstring kInstallDirChanged = L"INSTALLDIR_Changed";

// Every path of the operation hangs below INSTALLDIR and its volume, so it
// must name a folder on a drive (C:\...) or a network share (\\server\...).
bool UsableInstallDir(LogAppender& logger, const std::wstring& value)
{
    if (value.empty()) {
        logger.LogCode(level::kHandled, code::DS005, text::kInstallDirEmpty);
        return false;
    }
    // A value the host gave and no database confirmed keeps its forward slashes.
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const bool drive = value.size() >= 3 && std::iswalpha(value[0]) && value[1] == L':' && separator(value[2]);
    const bool share = value.size() > 2 && separator(value[0]) && separator(value[1]) && !separator(value[2]);
    // \\?\C:\... and \\.\C:\... look like a share, but name no server: no
    // volume root can be taken from them.
    const bool devicePath =
        share && (value[2] == L'?' || value[2] == L'.') && (value.size() == 3 || separator(value[3]));
    if (devicePath) {
        logger.LogCodeFormatWide(level::kHandled, code::DS005, text::kInstallDirDeviceForm, value.c_str());
        return false;
    }
    if (drive || share)
        return true;
    logger.LogCodeFormatWide(level::kHandled, code::DS005, text::kInstallDirNotAbsolute, value.c_str());
    return false;
}

} // namespace

bool TEVEngine::DoPayloadOperation()
{
    is64BitProcessor = properties.GetProperty(kProcessorFamily) == kX64;
    // Released only after the backup clean-up, whose folders are the machine's.
    OperationLock lock;
    bool result = false;
    bool ended = false;
    bool committed = false;
    bool journalKeptForRecovery = false;  // a kept operation left a file its recovery deletes
    try {
        size_t snapshot = 0;
        const bool caching = !properties.GetProperty(kCachePayload).empty();
        controller->OperationStarted();
        if (lock.Acquire(*controller, *logger, std::nullopt) != OperationLock::Outcome::Taken) {
            controller->OperationFinished(false);
            return false;
        }
        RecoverInterruptedOperations();
        // A journal folder that someone else made is refused: what it would
        // hold is read back by the next elevated recovery.
        const bool journalFolderTrusted = OpenJournal();

        result = journalFolderTrusted && SetDeterminedProperties();
        // Codes become folder and file names: none is used before it passed.
        const bool codesAccepted = CheckPayloadCodes();
        backupsBefore.Take(FileSystemPath(properties.GetProperty(kInstallDir)));
        result = result && codesAccepted;
        if (result)
            result = PrepareInstallFromCache();
        // Once the cache has settled where Install.db lies; an uninstall
        // checks the database it runs.
        if (result && mode != Uninstall) {
            std::wstring installDatabase;
            GetInstallDatabasePath(installDatabase);
            result = IsSoundDatabase(installDatabase);
        }
        if (result) {
            bool extracted = false;
            result = ExtractAssets(extracted);
        }
        if (result)
            result = GetPayloadCode(payloadCode, true);

        if (isPatchPayload) {
            std::wstring customizedPatch;
            ReadPropertyFromDatabase(kCustomizedPatch, customizedPatch);
        }

        bool installOrCache = mode == Reinstall;
        if (mode == Install && result) {
            result = UpgradeOlderPayloads();
            if (result) {
                snapshot = performedCommands.size();
                installOrCache = true;
            }
        }
        if (installOrCache) {
            // A cache made after a failed preparation would hand a later
            // install from it an asset folder with half its files.
            if (caching) {
                result = result && CachePayload();
            } else if (GetInstallFromCache() != 2 && result) {
                result = InstallPayload();
            }
        } else if (mode == Uninstall && codesAccepted) {
            EnsureInstallDir();
            backupsBefore.Take(FileSystemPath(properties.GetProperty(kInstallDir)));
            result = UninstallPayload();
        }

        CloseDatabase();

        if (result && !caching)
            result = CreateUninstallDataBase(static_cast<int32_t>(performedCommands.size() - snapshot));
        // From here on a recovery completes the operation instead of undoing it.
        if (result) {
            // What goes once the operation is kept (an uninstalled
            // payload's own database) goes with a recovery's completion too.
            bool journalled = true;
            for (const std::wstring& file : filesToDelete)
                journalled = WriteJournal({journal::kDeleteAfter, {file}}) && journalled;
            journalled = journalled && WriteJournal({journal::kCommitPoint, {}});
            // An install's or a reinstall's published uninstall database
            // already tells a recovery that it is kept. An uninstall and a
            // caching run have only this entry: without it a recovery would
            // put back what the uninstall is about to call removed, or
            // remove the cache just made, so they roll back now instead and
            // say they failed.
            if (!journalled && (mode == Uninstall || caching))
                result = false;
            else
                committed = true;
        }

        if (result) {
            Commit();
            restartRequired = NotedRestartOperationsLeft();
            if (restartRequired)
                logger->LogCode(level::kHandled, code::DW098, text::kRestartRequired);
            // A payload whose own database stays counts as installed: one
            // that cannot go now keeps the journal, whose "delete" entry a
            // recovery carries out.
            for (const std::wstring& file : filesToDelete) {
                SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
                const DWORD deleted = DeleteFileW(file.c_str()) ? ERROR_SUCCESS : GetLastError();
                if (deleted != ERROR_SUCCESS && deleted != ERROR_FILE_NOT_FOUND && deleted != ERROR_PATH_NOT_FOUND) {
                    SetLastError(deleted);
                    logger->LogCodeFormatWide(level::kHandled, code::DW099, text::kKeptFileNotDeleted, file.c_str(),
                                              GetLastErrorText().c_str());
                    journalKeptForRecovery = true;
                }
            }
        } else {
            Rollback();
        }

        ArchivePatchFiles();
        // What a failed caching run extracted is no cache: it goes.
        CleanupAssets(caching && !result);
        controller->OperationFinished(result);
        ended = true;
    } catch (const std::runtime_error& error) {
        logger->LogCodeFormat(level::kFatal, code::DW013, text::kOperationFailed, error.what());
        result = false;
    } catch (...) {
        logger->LogCode(level::kFatal, code::DW013, text::kOperationFailedUnknown);
        result = false;
    }

    journal::SetCurrentJournal(nullptr);
    if (lock.Held() && !ended && operationJournal.IsOpen()) {
        for (auto command = performedCommands.rbegin(); command != performedCommands.rend(); ++command)
            DeleteCommand(*command, logFilter);
        performedCommands.clear();
        operationJournal.Close();
        RecoveryOutcome outcome;
        // Kept, the journal names backups that are the only copies of what
        // the commands replaced: they are not cleaned up.
        if (!RecoverJournalFile(*logger, operationJournal.Path(), outcome))
            return result;
    }
    if (lock.Held()) {
        CleanupBackups();
        if (journalKeptForRecovery)
            operationJournal.Close();
        else
            operationJournal.Finish(committed);
    }
    return result;
}

bool TEVEngine::OpenJournal()
{
    std::wstring link;
    std::wstring untrusted;
    const std::wstring folder = journal::JournalFolder(&link, &untrusted);
    if (!untrusted.empty()) {
        logger->LogCodeFormatWide(level::kFatal, code::DF072, text::kFolderNotTrusted, untrusted.c_str());
        return false;
    }
    const wchar_t* what = mode == Install ? L"install of " : mode == Reinstall ? L"reinstall of " : L"uninstall of ";
    const DWORD error =
        folder.empty() ? ERROR_PATH_NOT_FOUND
                       : operationJournal.Create(folder, what + (payloadCode.empty() ? payloadPath : payloadCode));
    if (error != 0) {
        const std::wstring reason = link.empty() ? L"Error " + std::to_wstring(error) : L"'" + link + L"' is a link";
        logger->LogCodeFormatWide(level::kHandled, code::DW095, text::kJournalNotStarted, reason.c_str());
        return true;
    }
    journal::SetCurrentJournal(&operationJournal);
    return true;
}

bool TEVEngine::WriteJournal(const journal::Entry& entry)
{
    if (!operationJournal.IsOpen())
        return true;
    const DWORD error = operationJournal.Append(entry);
    if (error == 0)
        return true;
    logger->LogCodeFormatWide(level::kHandled, code::DW095, text::kJournalNotWritten,
                              operationJournal.Path().c_str(), static_cast<unsigned long>(error));
    return false;
}

bool TEVEngine::EnsureInstallDir()
{
    std::wstring value;
    bool found = false;
    if (mode == Install || !properties.GetProperty(kInstallDirChanged).empty()) {
        found = properties.LookupProperty(kInstallDir, value);
        if (!found)
            found = ReadPropertyFromDatabase(kInstallDir, value);
    } else if (mode == Reinstall) {
        std::wstring uninstallDatabase;
        GetUninstallDatabasePath(uninstallDatabase, false);
        found = ReadPropertyFromDatabase(kInstallDir, value, &uninstallDatabase);
    } else {
        found = ReadPropertyFromDatabase(kInstallDir, value);
    }

    if (found) {
        std::replace(value.begin(), value.end(), L'/', L'\\');
        properties.SetProperty(kInstallDir, value);
    } else {
        found = properties.LookupProperty(kInstallDir, value);
    }
    if (found) {
        if (!UsableInstallDir(*logger, value))
            return false;
        // What a recovery may act on lies below it, reached without a link.
        return WriteJournal({journal::kScope, {journal::NormalisedFolder(value)}});
    }
    logger->LogCode(level::kHandled, code::DS005, text::kInstallDirRequired);
    return false;
}

bool TEVEngine::InstallPayload()
{
    std::wstring installDatabase;
    GetInstallDatabasePath(installDatabase);
    if (!EnsureInstallDir())
        return false;
    return RunSequence(installDatabase);
}

void TEVEngine::RecoverInterruptedOperations()
{
    // Runs with the machine's lock held and before anything of this
    // operation, whether or not the lock was taken over: a mutex dies with
    // its last handle, so an owner killed while no one else had the lock
    // open leaves no abandoned mutex behind; a journal left behind is the
    // only sure sign.
    RecoverJournals(*logger, Orphans::Ignore);
}

void TEVEngine::CleanupBackups()
{
    // With every step journalled, the journal names all that this operation
    // put into the backup folders: that goes, and nothing of another's.
    if (operationJournal.IsOpen() && !operationJournal.HasUnjournalledSteps()) {
        std::set<std::wstring> own;
        for (const std::wstring& backup : operationJournal.MovedBackups())
            own.insert(PathKey(backup));
        backupsBefore.ownOnly = std::move(own);
    } else {
        const std::wstring own = operationJournal.Path();
        backupsBefore.sparedAfterListing = [own] { return journal::BackupsNamedByOtherJournals(own); };
    }
    std::vector<std::wstring> skipped;
    std::vector<std::wstring> kept;
    CleanupBackupFolders(backupsBefore, &skipped, &kept);
    for (const std::wstring& link : skipped)
        logger->LogCodeFormatWide(level::kHandled, code::DF070,
                                  text::kBackupFolderIsLink, link.c_str());
    for (const std::wstring& folder : kept)
        logger->LogCodeFormatWide(level::kHandled, code::DF071, text::kBackupFolderKept, folder.c_str());
}
