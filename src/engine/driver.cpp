// The payload operation driver: the order of the phases for each mode.
//
//   OperationStarted
//   preparation   SetDeterminedProperties -> PrepareInstallFromCache
//                 -> ExtractAssets -> GetPayloadCode   (each only after success)
//   Install       UpgradeOlderPayloads, snapshot, then as Reinstall
//   Reinstall     CachePayload (non-empty "cachePayload", whatever came before)
//                 or InstallPayload ("installFromCache" not 2, success so far)
//   Uninstall     EnsureInstallDir, UninstallPayload   (preparation ignored)
//   CloseDatabase, CreateUninstallDataBase, Commit + filesToDelete | Rollback,
//   ArchivePatchFiles, CleanupAssets, OperationFinished
//   backup clean-up, also after an exception
//
// An exception skips everything after it up to the backup clean-up: the
// commands performed so far are neither rolled back nor committed, and the
// host hears no OperationFinished.

#include "engine/tev_engine.h"

#include "engine/controller.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "logging/message_codes.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <exception>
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
        logger.LogCode(2, code::DS005, "INSTALLDIR property is empty: it must name a folder such as C:\\Tool");
        return false;
    }
    // A value the host gave and no database confirmed keeps its forward slashes.
    auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    const bool drive = value.size() >= 3 && std::iswalpha(value[0]) && value[1] == L':' && separator(value[2]);
    const bool share = value.size() > 2 && separator(value[0]) && separator(value[1]) && !separator(value[2]);
    if (drive || share)
        return true;
    logger.LogCodeFormatWide(2, code::DS005,
                             L"INSTALLDIR property '%ls' is not an absolute path: it must begin with a drive "
                             L"(C:\\) or a network share (\\\\server\\share)",
                             value.c_str());
    return false;
}

} // namespace

bool TEVEngine::DoPayloadOperation()
{
    is64BitProcessor = properties.GetProperty(kProcessorFamily) == kX64;
    bool result = false;
    try {
        bool cachingFailed = false;
        size_t snapshot = 0;
        controller->OperationStarted();

        result = SetDeterminedProperties();
        // Codes become folder and file names: none is used before it passed.
        const bool codesAccepted = CheckPayloadCodes();
        result = result && codesAccepted;
        if (result)
            result = PrepareInstallFromCache();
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
            if (!properties.GetProperty(kCachePayload).empty()) {
                result = CachePayload();
                cachingFailed = !result;
            } else if (GetInstallFromCache() != 2 && result) {
                result = InstallPayload();
            }
        } else if (mode == Uninstall && codesAccepted) {
            EnsureInstallDir();
            result = UninstallPayload();
        }

        CloseDatabase();

        if (result && properties.GetProperty(kCachePayload).empty())
            result = CreateUninstallDataBase(static_cast<int32_t>(performedCommands.size() - snapshot));

        if (result) {
            Commit();
            for (const std::wstring& file : filesToDelete) {
                if (SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL))
                    DeleteFileW(file.c_str());
            }
        } else {
            Rollback();
        }

        ArchivePatchFiles();
        CleanupAssets(cachingFailed);
        controller->OperationFinished(result);
    } catch (const std::runtime_error& error) {
        logger->LogCodeFormat(1, code::DW013, "Payload operation failed because of %s", error.what());
        result = false;
    } catch (...) {
        logger->LogCode(1, code::DW013, "Payload operation failed because of an unknown exception.");
        result = false;
    }

    CleanupBackups();
    return result;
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
        return UsableInstallDir(*logger, value);
    }
    if (properties.LookupProperty(kInstallDir, value))
        return UsableInstallDir(*logger, value);
    logger->LogCode(2, code::DS005, "INSTALLDIR property is required");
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

void TEVEngine::CleanupBackups()
{
    std::vector<std::wstring> skipped;
    CleanupBackupFolders(FileSystemPath(properties.GetProperty(kInstallDir)), &skipped);
    for (const std::wstring& link : skipped)
        logger->LogCodeFormatWide(2, code::DF070, L"The backup folder is not emptied: '%ls' is a link to another place",
                                  link.c_str());
}
