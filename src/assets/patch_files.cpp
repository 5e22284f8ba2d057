// The patch-file folder of a patch payload, "[INSTALLDIR]\Velto\VeltoPatchFiles\[veltoCode]",
// lies packed as "<folder>.zip" between operations: zipped after each
// install or reinstall, unpacked before the uninstall's commands need it.

#include "engine/tev_engine.h"

#include "archive/zip_handlers.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/controller.h"

#include <windows.h>

#include <limits>

namespace {

// Lives on the stack of the operation that registers it, and must outlast the zip or unzip call
// that reports to it. The bytes are those read when packing and those written when unpacking.
struct PatchRun {
    TEVEngine* engine;
    uint64_t patchedBytes = 0;
};

int32_t OnPatchProgress(ZipProgress* record)
{
    auto& run = *static_cast<PatchRun*>(record->context);
    TEVEngine& engine = *run.engine;
    if (record->state == 2) {
        run.patchedBytes += static_cast<uint64_t>(record->bytes);
        if (engine.progress.UpdatePosition(run.patchedBytes))
            engine.controller->ReportProgress(engine.progress.Value());
    }
    // Asked on each call, whatever the state, so a cancel takes effect at the next chunk.
    if (engine.controller->ShouldContinue())
        return 0;
    engine.logger->LogMessage(level::kProgress, text::kPatchCancelled);
    // Set after the logging, which could change it; the callers put the last error's text in their
    // message.
    SetLastError(ERROR_CANCELLED);
    return 1;
}

// Packing and restoring both start from this path, so they agree on where the archive lies.
FileSystemPath PatchFolder(TEVProperty& properties)
{
    std::wstring text = L"[INSTALLDIR]\\Velto\\VeltoPatchFiles\\[veltoCode]\\";
    properties.ExpandTokensInPlace(text);
    return FileSystemPath(text);
}

// Moves the range to its end even when a failure or a cancel left bytes uncounted. The ranges are
// one byte longer than the data, so the chunks alone do not complete them.
void EndRange(TEVEngine& engine)
{
    if (engine.progress.UpdatePosition(std::numeric_limits<uint64_t>::max()))
        engine.controller->ReportProgress(engine.progress.Value());
}

} // namespace

bool TEVEngine::ArchivePatchFiles()
{
    if (mode == Uninstall || !isPatchPayload || GetInstallFromCache() != 0)
        return true;
    const FileSystemPath folder = PatchFolder(properties);
    if (!Exists(folder))
        return true;
    // Packed and then deleted: only ever a folder below the patch-file folder.
    std::wstring owner = L"[INSTALLDIR]\\Velto\\VeltoPatchFiles";
    properties.ExpandTokensInPlace(owner);
    // Should [veltoCode] expand to nothing, the path would name the common parent, and removing
    // that would take other payloads' patch files with it.
    if (!LiesStrictlyBelow(folder, FileSystemPath(owner)))
        return false;

    FolderCounts counts;
    // The counts only scale the progress. The added 1 keeps the range above zero for an empty
    // folder.
    countFolder(folder.GetPath(), counts);
    progress.BeginRange(counts.bytes + 1, 100);
    PatchRun run{this};
    ZipHandler zip;
    zip.setCallback(OnPatchProgress, &run);
    const bool ok = zip.zipFolder(folder.GetPath());
    // The folder goes only once the archive is complete; after a failure it stays, as the only
    // full copy.
    if (ok) {
        RemoveFolderTree(folder, ResetAttributesFlag | AcquirePermissionFlag);
    } else {
        logger->LogCodeFormatWide(level::kHandled, code::DS003, text::kPatchNotZipped,
                                  folder.GetPath().c_str(), GetLastErrorText().c_str());
    }
    EndRange(*this);
    return ok;
}

bool TEVEngine::RestorePatchFiles()
{
    FileSystemPath archive = PatchFolder(properties);
    archive.RenameExtension(L".zip");
    if (!Exists(archive))
        return true;

    progress.BeginRange(UnzipHandler::archiveUncompressedSize(archive.GetPath()) + 1, 5);
    PatchRun run{this};
    UnzipHandler unzip;
    unzip.setCallback(OnPatchProgress, &run);
    // Given explicitly, because a null destination would mean the archive's path without its
    // extension, one level deeper.
    const std::wstring destination = archive.GetParent().GetPath();
    const bool ok = unzip.extractArchive(archive.GetPath(), destination.c_str());
    if (ok) {
        // DeleteFileW refuses a read-only file, so the attributes are reset first. After a failed
        // extraction the archive is kept.
        if (SetFileAttributesW(archive.GetPath().c_str(), FILE_ATTRIBUTE_NORMAL))
            DeleteFileW(archive.GetPath().c_str());
    } else if (unzip.lastFailure() == UnzipFailure::Cancelled) {
        logger->LogCodeFormatWide(level::kHandled, code::DS003, text::kPatchExtractionCancelled,
                                  archive.GetPath().c_str(), GetLastErrorText().c_str());
    } else {
        logger->LogCodeFormatWide(level::kHandled, code::DS003, text::kPatchCorrupt, archive.GetPath().c_str(),
                                  GetLastErrorText().c_str(), unzip.lastFailureText().c_str());
    }
    // Comes after the messages above, since reporting progress could change the last error they
    // quote.
    EndRange(*this);
    return ok;
}
