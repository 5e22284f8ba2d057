#pragma once

// The folder a single-file setup unpacks into and runs from. It is made
// fresh under a new random name, with an access list of its own from the
// moment it exists: SYSTEM and the Administrators, and in a process
// without elevation its user, nothing inherited. Elevated, it lies in the
// machine's program data folder, where other users may add folders of
// their own but neither change nor move one they did not make; otherwise
// in the user's own temporary folder. Never beside the downloaded file:
// whoever may write there could put DLLs in the elevated setup's way.
//
//   none  -> made     [Make]
//   made  -> removed  [~ScratchFolder, on every way out of the run:
//                      success, failure, cancel]
// A file still in use at the end (a process the setup left running) is
// deleted at the next start of the system instead.

#include "system_crypto.h"

#include <string>

class ScratchFolder {
public:
    ScratchFolder() = default;
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    bool Make(const SystemCrypto& crypto, std::wstring& failure);
    const std::wstring& Path() const { return path; }

private:
    std::wstring path;
};

// Creates `folder` for /extract: a new folder, or an empty one that is
// there; false with `failure` otherwise.
bool PrepareExtractFolder(const std::wstring& folder, std::wstring& failure);

// Removes `folder` and everything below it; with `atRestart`, what cannot
// go now is deleted at the next start of the system. A link below is
// removed itself, never what it leads to.
bool RemoveTree(const std::wstring& folder, bool atRestart);
