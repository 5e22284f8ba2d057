// Extraction of the payload's asset archives before its sequence runs.
//
// Each row of the Assets table names an archive beside Install.db and its
// kind: kind 1 is extracted onto the installation folder's volume (so that
// its files can be moved into place), kind 2 below the common installers
// folder. Each kind's folder is published as a property ("TEV_ASSETS1",
// "TEV_ASSETS2") for the commands' arguments. Protected archives use the
// traditional zip encryption with a key made from the payload code.
//
// The asset folders and their properties are the engine's: a folder that
// exists before the run is removed first, whatever a host's property says
// the folder is, and nothing is extracted unless every volume has room for
// all the files the archives declare.

#include "engine/kill_points.h"
#include "engine/tev_engine.h"

#include "archive/zip_handlers.h"
#include "assets/asset_kinds.h"
#include "assets/asset_plan.h"
#include "common/strings.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/protected_folder.h"
#include "filesystem/volume.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"

#include <shlwapi.h>
#include <sqlite3.h>

#include <cwchar>

namespace {

// The progress of one extraction run, handed to the unzip callback, and
// the folders it has settled.
struct AssetRun {
    TEVEngine* engine;
    uint64_t extractedBytes = 0;
    AssetPlan plan{};
    bool prepared[3] = {};
    std::vector<std::wstring> emptied{};
};

int32_t OnAssetProgress(ZipProgress* record)
{
    auto& run = *static_cast<AssetRun*>(record->context);
    TEVEngine& engine = *run.engine;
    if (record->state == 2) {
        ReachKillPoint("extract");
        run.extractedBytes += static_cast<uint64_t>(record->bytes);
        if (engine.progress.UpdatePosition(run.extractedBytes))
            engine.controller->ReportProgress(engine.progress.Value());
    }
    if (engine.controller->ShouldContinue())
        return 0;
    engine.logger->LogMessage(level::kProgress, text::kAssetsCancelled);
    SetLastError(ERROR_CANCELLED);
    return 1;
}

struct ExtractionContext {
    TEVEngine* engine;
    int32_t* count;
    AssetRun* run;
};

} // namespace

bool TEVEngineWin::ExtractAssets(bool& extracted)
{
    return TEVEngine::ExtractAssets(extracted);
}

bool TEVEngine::ExtractAssets(bool& extracted)
{
    extracted = false;
    if (mode == Uninstall)
        return isPatchPayload ? RestorePatchFiles() : true;
    if (GetInstallFromCache() != 0)
        return true;
    const int32_t count = ExtractAssetArchives();
    logger->LogFormat(level::kProgress, text::kAssetsExtracted, count);
    extracted = true;
    return count > 0;
}

void TEVEngine::BeginAssetProgress()
{
    const uint64_t total = GetTotalAssetSize();
    if (total == 0)
        return;
    const unsigned share = !properties.GetProperty(L"cachePayload").empty() ? 100 : isPatchPayload ? 40 : 70;
    progress.BeginRange(total, share);
}

int32_t TEVEngine::ExtractAssetArchives()
{
    BeginAssetProgress();
    int32_t count = 0;
    AssetRun run{this};
    if (!PlanAssetExtraction(*this, run.plan))
        return 0;
    ExtractionContext context{this, &count, &run};
    auto extractRow = [](sqlite3_stmt* row, void* c) -> int {
        auto& ctx = *static_cast<ExtractionContext*>(c);
        return ctx.engine->ExtractAsset(row, *ctx.count, ctx.run);
    };
    const int answer = database.ForEachRow("Assets", extractRow, "", &context);
    return answer == 0 ? count : 0;
}

int TEVEngine::ExtractAsset(sqlite3_stmt* row, int32_t& count, void* progressContext)
{
    auto& run = *static_cast<AssetRun*>(progressContext);
    const int flags = sqlite3_column_int(row, 2);
    const int kind = AssetKind(flags);
    const unsigned char* name = sqlite3_column_text(row, 0);
    const std::wstring archive =
        FileSystemPath(payloadPath).Append(name ? Utf8ToWide(reinterpret_cast<const char*>(name)) : L"").GetPath();
    const std::wstring propertyName = AssetProperty(kind);

    std::string key;
    if ((flags & 2) != 0) {
        key = GetAssetKey();
        if (key.empty()) {
            logger->LogCode(level::kHandled, code::DS002, text::kAssetKeyMissing);
            return 1;
        }
    }

    const std::wstring folder = run.plan.folders[kind];
    if (!run.prepared[kind]) {
        if (IsReachedThroughLink(folder) || !RemoveStaleAssetFolder(*this, folder, run.emptied))
            return 1;
        // A cache outlives the operation that keeps it; any other asset
        // folder goes at its end.
        const bool caching = !properties.GetProperty(L"cachePayload").empty();
        if (!WriteJournal({caching ? journal::kCache : journal::kScratch, {folder}}))
            return 1;
        std::wstring failed;
        if (const DWORD error = EnsureEngineFolder(FileSystemPath(folder), failed); error == kFolderOwnerNotTrusted) {
            logger->LogCodeFormatWide(level::kFatal, code::DF072, text::kFolderNotTrusted, failed.c_str());
            return 1;
        } else if (error != 0) {
            logger->LogCodeFormatWide(level::kHandled, code::DF016, text::kAssetFolderNotCreated, failed.c_str(),
                                      static_cast<int>(error));
            return 1;
        }
        properties.SetProperty(propertyName, folder);
        ownedAssetFolders[kind] = folder;
        run.prepared[kind] = true;
        ++count;
    }

    UnzipHandler unzip;
    unzip.setCallback(OnAssetProgress, progressContext);
    unzip.password = key.empty() ? nullptr : key.c_str();
    if (unzip.extractArchive(archive, folder.c_str()))
        return 0;
    ReportUnzipFailure(*this, archive, folder, unzip);
    return 1;
}

uint64_t TEVEngine::GetTotalAssetSize()
{
    if (totalAssetSize != 0)
        return totalAssetSize;
    uint64_t total = 0;
    std::wstring installDatabase;
    GetInstallDatabasePath(installDatabase);
    if (OpenDatabase(installDatabase) == 0) {
        std::vector<std::wstring> row;
        database.ForEachRow("Property", CollectRowValues, " WHERE propertyName='TotalSize'", &row);
        if (row.size() >= 2) {
            total = static_cast<uint64_t>(std::wcstoll(row[1].c_str(), nullptr, 10));
        } else {
            logger->LogCode(level::kCommand, code::DS007, text::kTotalSizeMissing);
            auto addSize = [](sqlite3_stmt* assetRow, void* sum) -> int {
                *static_cast<uint64_t*>(sum) += static_cast<uint64_t>(static_cast<int64_t>(sqlite3_column_int(assetRow, 1)));
                return 0;
            };
            if (database.ForEachRow("Assets", addSize, "", &total) != 0)
                logger->LogCode(level::kHandled, code::DB008, text::kAssetsNotRead);
        }
    }
    totalAssetSize = total;
    return total;
}

std::string TEVEngine::GetAssetKey()
{
    // A protected first row needs the code before anything else has read it from Install.db.
    std::wstring code;
    if (!GetPayloadCode(code, true))
        return {};
    std::string key;
    for (wchar_t c : code) {
        if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9'))
            key += static_cast<char>(c);
    }
    return key;
}

bool TEVEngine::GetAssetFolder(int kind, std::wstring& folder)
{
    folder.clear();
    std::wstring code;
    if (!GetPayloadCode(code, true))
        return false;
    if (code.empty()) {
        logger->LogCode(level::kHandled, code::DW008, text::kPayloadCodeEmpty);
        return false;
    }

    // Without it the folder would be relative, below whatever the current
    // folder happens to be.
    std::wstring common;
    if (!AbsolutePathFromTokens(L"[VeltoCommon]", common) || common.empty()) {
        logger->LogCode(level::kFatal, code::DW062, text::kNoFolderForAssets);
        return false;
    }
    FileSystemPath base = FileSystemPath(common).Append(L"Installers");
    if (kind == 1) {
        if (!EnsureInstallDir())
            return false;
        const FileSystemVolume installVolume(properties.GetProperty(L"INSTALLDIR"));
        const FileSystemVolume baseVolume(base.GetPath());
        std::wstring installRoot;
        std::wstring baseRoot;
        installVolume.GetRoot(installRoot);
        baseVolume.GetRoot(baseRoot);
        if (!PathIsSameRootW(installRoot.c_str(), baseRoot.c_str()))
            base = FileSystemPath(installRoot);
    }
    folder = base.Append(L"veltoTemp").Append(code).GetPath();
    return true;
}
