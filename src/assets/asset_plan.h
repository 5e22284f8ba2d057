#pragma once

#include <string>
#include <vector>

class TEVEngine;
class UnzipHandler;

// What an extraction run settles before it writes anything.
struct AssetPlan {
    std::wstring folders[3];  // by kind; empty for a kind that no row uses
};

// Reads the Assets rows, settles the folder of each kind they use, and
// compares the uncompressed size of their archives' files, summed per
// volume, with the free space of each volume. False when it has reported
// why: then nothing is to be extracted.
bool PlanAssetExtraction(TEVEngine& engine, AssetPlan& plan);

// Removes an asset folder that exists before this run extracts into it
// (left by a crash, or made by someone else), so that only this run's files
// are installed from it; `emptied` lists the folders this run has seen to
// already, since kinds may share one. False when reported: a link, the
// payload's own folder, or something that cannot be removed.
bool RemoveStaleAssetFolder(TEVEngine& engine, const std::wstring& folder, std::vector<std::wstring>& emptied);

// Reports a failed extraction of `archive` into `folder` (DS003), with the
// handler's reason; a cancel is not taken for a damaged package.
void ReportUnzipFailure(TEVEngine& engine, const std::wstring& archive, const std::wstring& folder,
                        const UnzipHandler& unzip);
