// The payload cache: a caching run leaves the extracted asset folders and a
// copy of Install.db in the kind-0 folder; a later install from the cache
// runs from that copy and deletes the cache at its end. The clean-up
// deletes only the asset folders that the operation made or took over as
// its cache, never a folder that a property names.

#include "engine/tev_engine.h"

#include "assets/asset_kinds.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/protected_folder.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"

#include <windows.h>

namespace {

// The size of a regular file; 0 for anything else.
uint64_t RegularFileSize(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)
        || (data.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        return 0;
    return (uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow;
}

struct CleanupRun {
    TEVEngine* engine;
    uint64_t deletedBytes = 0;
};

int32_t DeleteAssetEntry(const FileSystemPath& path, uint32_t kind, void* context)
{
    auto& run = *static_cast<CleanupRun*>(context);
    if (kind == WalkFileEntry) {
        const uint64_t size = RegularFileSize(path.GetPath());
        if (SetFileAttributesW(path.GetPath().c_str(), FILE_ATTRIBUTE_NORMAL))
            DeleteFileW(path.GetPath().c_str());
        run.deletedBytes += size;
        if (run.engine->progress.UpdatePosition(run.deletedBytes))
            run.engine->controller->ReportProgress(run.engine->progress.Value());
    } else if (kind == WalkFolderDone) {
        RemoveFolderTree(path, 0);
    }
    return 0;
}

// The asset properties are the engine's alone: a value that a host gave
// would name a folder that the clean-up deletes and commands install from.
void ForgetGivenAssetProperties(TEVProperty& properties, EngineLogFilter& logger)
{
    PropertyMap all = properties.GetAllProperties();
    bool given = false;
    for (int kind = 0; kind <= 2; ++kind) {
        if (all.erase(AssetProperty(kind)) != 0) {
            logger.LogFormatWide(level::kProgress, text::kPropertySetByEngine,
                                 AssetProperty(kind).c_str());
            given = true;
        }
    }
    if (given)
        properties = TEVProperty(all);
}

} // namespace

bool TEVEngine::CachePayload()
{
    std::wstring folder;
    if (!GetAssetFolder(0, folder) || IsReachedThroughLink(folder))
        return false;
    const bool ok = MakeEngineFolder(FileSystemPath(folder), logger);
    properties.SetProperty(AssetProperty(0), folder);
    if (!ok)
        return false;
    ownedAssetFolders[0] = folder;

    std::wstring source;
    GetInstallDatabasePath(source);
    const std::wstring target = FileSystemPath(folder).Append(FileSystemPath(source).GetFileName()).GetPath();
    if (CopyFileW(source.c_str(), target.c_str(), FALSE))
        return true;
    if (SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL))
        DeleteFileW(target.c_str());
    if (CopyFileW(source.c_str(), target.c_str(), FALSE))
        return true;
    logger->LogCodeFormatWide(level::kHandled, code::DF027,
                              text::kFileNotCopied,
                              source.c_str(), target.c_str());
    return false;
}

bool TEVEngine::PrepareInstallFromCache()
{
    ForgetGivenAssetProperties(properties, *logger);
    if (GetInstallFromCache() == 0)
        return true;
    std::wstring code;
    if (!GetPayloadCode(code, false))
        return false;

    std::wstring installDatabase;
    GetInstallDatabasePath(installDatabase);
    const std::wstring databaseName = FileSystemPath(installDatabase).GetFileName();
    bool result = false;
    for (int kind = 0; kind <= 2; ++kind) {
        std::wstring folder;
        if (!GetAssetFolder(kind, folder))
            return false;
        if (!Exists(FileSystemPath(folder)))
            continue;
        if (IsReachedThroughLink(folder))
            return false;
        properties.SetProperty(AssetProperty(kind), folder);
        ownedAssetFolders[kind] = folder;
        result = true;
        const FileSystemPath cached = FileSystemPath(folder).Append(databaseName);
        if (!Exists(cached))
            continue;
        payloadPath = cached.GetParent().GetPath();
        SetPayloadProperty();
    }
    GetTotalAssetSize();
    return result;
}

bool TEVEngine::CleanupAssets(bool cachingFailed)
{
    if (mode == Uninstall)
        return true;
    if (!properties.GetProperty(L"cachePayload").empty() && !cachingFailed)
        return true;

    std::wstring installDatabase;
    GetInstallDatabasePath(installDatabase);
    const uint64_t total = GetTotalAssetSize() + RegularFileSize(installDatabase);
    if (total != 0)
        progress.BeginRange(total, 100);
    CleanupRun run{this};
    bool result = false;
    for (int kind = 0; kind <= 2; ++kind) {
        const std::wstring& folder = ownedAssetFolders[kind];
        if (folder.empty()) {
            result = false;
            continue;
        }
        // Only a folder below a "veltoTemp" is the engine's to delete.
        const FileSystemPath owner = FileSystemPath(folder).GetParent();
        if (!LiesStrictlyBelow(FileSystemPath(folder), owner) || owner.GetFileName() != L"veltoTemp"
            || IsReachedThroughLink(folder)) {
            result = false;
            continue;
        }
        const int32_t walked = WalkFolder(FileSystemPath(folder), DeleteAssetEntry, &run, RecurseFlag);
        RemoveFolder(FileSystemPath(folder).GetParent(), 0);
        result = walked == 0;
    }
    if (progress.UpdatePosition(total))
        controller->ReportProgress(progress.Value());
    return result;
}
