#pragma once

// Recovery of operations whose process died before their end.
//
// Each journal left in the journal folder is finished, newest first:
//   - before its commit point (no "commit" entry, and the uninstall
//     database named by "publish" not yet moved into place) it is rolled
//     back: its entries are undone newest first, each only when the machine
//     still shows the change (a created file that is there, a backup that is
//     still in the backup folder), so that a recovery cut off half way is
//     simply run again;
//   - after it, it is completed: the backups it names, its scratch folders
//     and the files it queued for deletion are removed.
// A journal all of whose steps were done is removed; one with a step that
// could not be done stays for the next recovery. So does, with nothing of
// it done, one that cannot be read (too large, a line too long), one with
// a complete line that cannot be decoded, and one with an entry its own
// operation cannot have written (journal/entry_checks.h): each is named as
// a failure. No exception leaves a recovery.

#include "tev/log_appender.h"

#include <set>
#include <string>
#include <vector>

struct RecoveryOutcome {
    int rolledBack = 0;
    int completed = 0;
    // Each step that could not be done, named.
    std::vector<std::wstring> failures;
    // What lies in a backup folder and no journal names: it may be the only
    // copy of what an operation that did not journal replaced.
    std::vector<std::wstring> orphans;
};

enum class Orphans { Ignore, List, Discard };

// Finishes every journal left; each step is logged at level 5, each failure
// at level 2 (DW094). Backups that no journal names are then left alone,
// listed (DW096), or removed.
RecoveryOutcome RecoverJournals(LogAppender& logger, Orphans orphans);

// Finishes one journal file, closed by its writer, as RecoverJournals does;
// true when it was finished and removed. The backups a kept journal names
// go into `named` (lower case).
bool RecoverJournalFile(LogAppender& logger, const std::wstring& file, RecoveryOutcome& outcome,
                        std::set<std::wstring>* named = nullptr);
