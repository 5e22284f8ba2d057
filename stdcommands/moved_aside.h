#pragma once

#include "tev/handles.h"

#include <string>

namespace stdcommands {

// The error MoveAside answers when the backup folder, or "veltoTemp" above
// it, is a link: the system's "reparse point encountered".
inline constexpr unsigned long kBackupFolderIsLink = 4395;

// A file or folder that a command deleted or replaced, kept in the backup
// folder "veltoTemp\backup" at the root of its volume, in the subfolder
// named by the first two digits of a name of its own, so that a rollback can
// put it back exactly as it was:
//
//   empty --MoveAside--> held --Restore--> empty (back at its old path)
//                        held --Release--> empty (left in the backup folder,
//                                                 which the engine empties)
//
// While held, the object stays open without delete sharing: nobody, not even
// another operation emptying the same backup folder, can remove or rename it
// before this command is done with it. It is moved through that handle. A
// folder is also kept from being listed, so that such a clean-up cannot
// learn the names of what it holds either.
class MovedAside {
public:
    MovedAside() = default;
    MovedAside(const MovedAside&) = delete;
    MovedAside& operator=(const MovedAside&) = delete;

    // False, with the system's code in `error`, when the object cannot be
    // opened for deletion (someone holds it open without delete sharing;
    // a folder that holds an open file, on Windows) or cannot be moved, and
    // with kBackupFolderIsLink when the backup folder is reached through a
    // link.
    bool MoveAside(const std::wstring& path, unsigned long& error);
    // False with `error` when something is in its old place again.
    bool Restore(unsigned long& error);
    // Leaves it to the engine's clean-up, read-only or not.
    void Release();

    bool IsHeld() const { return static_cast<bool>(handle); }
    const std::wstring& BackupPath() const { return backup; }

private:
    tev::FileHandle handle;
    tev::FileHandle listingGuard;
    std::wstring original;
    std::wstring backup;
};

} // namespace stdcommands
