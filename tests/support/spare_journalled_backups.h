#pragma once

// A test's clean-up of the backup folders, as an operation's: what a journal
// of another operation names is spared. The machine's backup folder on C:
// is shared by the tests that run at the same time, and a clean-up that
// spared nothing would remove their live backups.

#include "filesystem/file_operations.h"
#include "journal/journal.h"

inline void SpareJournalledBackups(BackupSnapshot& snapshot)
{
    snapshot.sparedAfterListing = [] { return journal::BackupsNamedByOtherJournals(L""); };
}
