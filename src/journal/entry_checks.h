#pragma once

// What a recovery may act on. A journal names paths and keys that a
// recovery deletes, moves over and rewrites with the engine's rights; it is
// acted on only when each of its entries could have been written by the
// operation it describes, as the machine stands now:
//   - a path is absolute (C:\... or \\server\share\...) and normalised: no
//     "." or ".." part, no empty part, no "/", no control character, none
//     of the characters no file name holds;
//   - in a journal of the current format, a created, moved or replaced path
//     lies at or below a "scope" entry before it (the install folder, or the
//     folder that held something made outside every earlier scope), and no
//     link lies on the way from that scope to it, the scope and the path
//     included; in one of the old format, none from the volume root;
//   - a backup lies strictly below "<volume root>\veltoTemp\backup", which
//     no link leads to;
//   - a scratch folder is "veltoTemp\<name>" (never the backup folder) at
//     a volume root or in [VeltoCommon]\Installers; the uninstall databases
//     named by "publish" and "delete" lie below
//     [VeltoCommon]\Installers\uninstall; each with no link on the way from
//     [VeltoCommon];
//   - a registry entry's root is one of the predefined keys and its key has
//     no empty part (a name may hold anything: the format escapes it);
//   - every entry has the fields its kind needs, and its kind is known.

#include "journal/journal.h"

#include <string>
#include <vector>

namespace journal {

// Absolute and normalised as above; a volume root ("C:\") is one too.
bool IsSoundPath(const std::wstring& path);
// The root is one of the predefined keys, written as a decimal number, and
// the key path has no empty part.
bool IsSoundRegistryKey(const std::wstring& root, const std::wstring& key);
// `path` is `folder` or lies below it; both sound, letter case ignored.
bool LiesAtOrBelow(const std::wstring& path, const std::wstring& folder);
// `folder` absolute, "." and ".." folded, without a trailing backslash
// unless it is a root; empty when the system cannot make it so.
std::wstring NormalisedFolder(const std::wstring& folder);
// The folder that holds `path`: "C:\" for "C:\x"; empty for a root.
std::wstring HoldingFolder(const std::wstring& path);

class EntryChecks {
public:
    // `scoped`: a journal of the current format (IsScopedJournal).
    explicit EntryChecks(bool scoped);

    // Why the entry at `index` is refused; empty when it may be acted on.
    // Entries are given in the order of the journal: a scope counts for
    // the entries after it.
    std::wstring Refusal(const Entry& entry, size_t index);

private:
    std::wstring FileSystemRefusal(const std::wstring& path);
    std::wstring BackupRefusal(const std::wstring& path);
    std::wstring ScratchRefusal(const std::wstring& path);
    std::wstring UninstallFolderRefusal(const std::wstring& path);

    bool scoped;
    std::vector<std::wstring> scopes;
    std::wstring common;  // [VeltoCommon]
};

} // namespace journal
