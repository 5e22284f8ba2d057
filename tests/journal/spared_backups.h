#pragma once

// Backups a test plants in the machine's real backup folder, named in a
// journal of the test's lock scope for as long as the test runs: another
// test's operation that ends meanwhile spares what a journal names, where
// it would remove anything that appeared in the backup folder after its
// start.

#include "journal/journal.h"

#include "support/temp_folder.h"

#include <windows.h>

#include <string>

class SparedBackups {
public:
    explicit SparedBackups(const std::wstring& backups)
    {
        const std::wstring folder = journal::JournalFolder();
        if (folder.empty())
            return;
        path = folder + L"\\spared-" + std::to_wstring(GetCurrentProcessId()) + L".journal";
        WriteTextFile(path, journal::EncodeEntry({journal::kBegin, {L"a test's planted backups"}})
                                + journal::EncodeEntry({journal::kMoved, {L"C:\\spared", backups}}));
    }
    ~SparedBackups()
    {
        if (!path.empty())
            DeleteFileW(path.c_str());
    }
    SparedBackups(const SparedBackups&) = delete;
    SparedBackups& operator=(const SparedBackups&) = delete;

private:
    std::wstring path;
};
