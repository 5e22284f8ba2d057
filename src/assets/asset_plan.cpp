// The checks an extraction run makes before it writes: where each kind
// goes, whether its volume has room for every file the archives declare,
// and that an asset folder found in place holds nothing this run did not
// put there.

#include "assets/asset_plan.h"

#include "archive/zip_handlers.h"
#include "assets/asset_kinds.h"
#include "common/strings.h"
#include "engine/tev_engine.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/volume.h"
#include "logging/message_codes.h"
#include "logging/messages.h"

#include <windows.h>

#include <sqlite3.h>

#include <algorithm>

namespace {

// One Assets row, copied out so that the reading of the table is over before any archive is
// opened.
struct AssetRow {
    std::wstring archive;
    int flags;
};

// What one volume must hold: the sum over the archives that go there, whichever kind they are.
struct VolumeNeed {
    std::wstring root;
    uint64_t bytes = 0;
};

constexpr uint64_t kMegabyte = 1024 * 1024;

// Paths and volume roots are matched by the path class's own comparison, so that one rule decides
// both whether two kinds share a volume and whether they share a folder.
bool SameText(const std::wstring& a, const std::wstring& b)
{
    return !FileSystemPath(a).DiffersFrom(FileSystemPath(b));
}

// "C:" for C:\, the share itself for \\srv\share.
std::wstring VolumeName(std::wstring root)
{
    // Stops at one character, so a root made only of backslashes does not become empty.
    while (root.size() > 1 && root.back() == L'\\')
        root.pop_back();
    return root;
}

bool HasRoom(TEVEngine& engine, const VolumeNeed& need)
{
    ULARGE_INTEGER available{};
    // The first output is the space open to the calling user, which a disk quota can make smaller
    // than the volume's free space.
    if (!GetDiskFreeSpaceExW(need.root.c_str(), &available, nullptr, nullptr)) {
        // A volume that does not tell its free space shows a full disk as a
        // failed write.
        engine.logger->LogFormatWide(level::kProgress, text::kFreeSpaceUnknown,
                                     need.root.c_str(), static_cast<int>(GetLastError()));
        return true;
    }
    if (need.bytes <= available.QuadPart)
        return true;
    // The need is rounded up and the free space down, so the message cannot show equal figures for
    // a refusal. A need of 1048577 bytes with 1048576 free reads as 2 MB needed, 1 MB free.
    const uint64_t needed = (need.bytes + kMegabyte - 1) / kMegabyte;
    const uint64_t free = available.QuadPart / kMegabyte;
    engine.logger->LogCode(level::kFatal, code::DF040,
                           text::kNotEnoughSpacePrefix + std::to_wstring(needed) + L" MB on "
                               + VolumeName(need.root) + L", " + std::to_wstring(free) + L" MB free.");
    return false;
}

} // namespace

bool PlanAssetExtraction(TEVEngine& engine, AssetPlan& plan)
{
    std::vector<AssetRow> rows;
    struct Reading {
        TEVEngine* engine;
        std::vector<AssetRow>* rows;
    } reading{&engine, &rows};
    auto readRow = [](sqlite3_stmt* row, void* context) -> int {
        auto& r = *static_cast<Reading*>(context);
        const unsigned char* name = sqlite3_column_text(row, 0);
        const std::wstring archive = FileSystemPath(r.engine->payloadPath)
                                         .Append(name ? Utf8ToWide(reinterpret_cast<const char*>(name)) : L"")
                                         .GetPath();
        r.rows->push_back({archive, sqlite3_column_int(row, 2)});
        return 0;
    };
    // The row reader answers 0 alone: anything else is a read that failed,
    // which the handler reports only when preparing failed.
    if (engine.database.ForEachRow("Assets", readRow, "", &reading) != 0) {
        engine.logger->LogCode(level::kHandled, code::DB008, text::kAssetsNotRead);
        return false;
    }

    std::vector<VolumeNeed> needs;
    for (const AssetRow& row : rows) {
        // A missing key is the row's first fault, as it is when it is extracted.
        if ((row.flags & 2) != 0 && engine.GetAssetKey().empty()) {
            engine.logger->LogCode(level::kHandled, code::DS002, text::kAssetKeyMissing);
            return false;
        }
        const int kind = AssetKind(row.flags);
        std::wstring& folder = plan.folders[kind];
        if (folder.empty() && (!engine.GetAssetFolder(kind, folder) || engine.IsReachedThroughLink(folder)))
            return false;
        UnzipHandler unzip;
        uint64_t bytes = 0;
        if (!unzip.open(row.archive) || !unzip.sumFileSizes(bytes)) {
            ReportUnzipFailure(engine, row.archive, folder, unzip);
            return false;
        }
        std::wstring root;
        FileSystemVolume(folder).GetRoot(root);
        auto need = std::find_if(needs.begin(), needs.end(), [&](const VolumeNeed& n) { return SameText(n.root, root); });
        if (need == needs.end())
            need = needs.insert(needs.end(), VolumeNeed{root});
        need->bytes += bytes;
    }
    return std::all_of(needs.begin(), needs.end(), [&](const VolumeNeed& need) { return HasRoom(engine, need); });
}

bool RemoveStaleAssetFolder(TEVEngine& engine, const std::wstring& folder, std::vector<std::wstring>& emptied)
{
    // When both kinds share a folder, the second must not delete what the first has just
    // extracted.
    if (std::any_of(emptied.begin(), emptied.end(), [&](const std::wstring& done) { return SameText(done, folder); }))
        return true;
    // Recorded before the checks below, so that a folder that does not exist yet counts as seen to
    // as well. Otherwise kind 2 would find the folder that kind 1 has since created and take it
    // for a stale one.
    emptied.push_back(folder);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return true;
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        engine.logger->LogCodeFormatWide(level::kHandled, code::DF016,
                                         text::kAssetFolderIsLink,
                                         folder.c_str());
        return false;
    }
    // The closing backslashes make the prefix test end at a folder boundary: C:\T\A holds a
    // payload in C:\T\A or C:\T\A\x, but not one in C:\T\AB.
    const std::wstring below = folder + L"\\";
    const std::wstring payload = engine.payloadPath + L"\\";
    if (payload.size() >= below.size() && SameText(payload.substr(0, below.size()), below)) {
        engine.logger->LogCodeFormatWide(level::kHandled, code::DF016,
                                         text::kAssetFolderHoldsPayload,
                                         folder.c_str());
        return false;
    }
    if (!RemoveFolderTree(FileSystemPath(folder), ResetAttributesFlag | AcquirePermissionFlag)) {
        engine.logger->LogCodeFormatWide(level::kHandled, code::DF016,
                                         text::kAssetFolderNotEmptied,
                                         folder.c_str(), static_cast<int>(GetLastError()));
        return false;
    }
    engine.logger->LogFormatWide(level::kProgress, text::kAssetFolderRemoved,
                                 folder.c_str());
    return true;
}

void ReportUnzipFailure(TEVEngine& engine, const std::wstring& archive, const std::wstring& folder,
                        const UnzipHandler& unzip)
{
    // Fetched before anything is logged, as later calls may change the last error. For the same
    // reason, call this function directly after the failed unzip call.
    const std::wstring error = GetLastErrorText();
    if (unzip.lastFailure() == UnzipFailure::Cancelled) {
        engine.logger->LogCodeFormatWide(level::kFatal, code::DS003,
                                         text::kAssetsExtractionCancelled, archive.c_str(),
                                         folder.c_str(), error.c_str());
        return;
    }
    engine.logger->LogCodeFormatWide(level::kFatal, code::DS003,
                                     text::kAssetsCorrupt,
                                     archive.c_str(), folder.c_str(), error.c_str(), unzip.lastFailureText().c_str());
}
