#pragma once

#include "tev/handles.h"

#include <string>

namespace stdcommands {

// The error MoveAside answers when the backup folder, or "veltoTemp" above
// it, is a link: the system's "reparse point encountered".
inline constexpr unsigned long kBackupFolderIsLink = 4395;
// The error MoveAside answers when the backup folder, or a folder on the
// way, belongs to neither SYSTEM nor Administrators: the system's "may not
// be assigned as the owner".
inline constexpr unsigned long kBackupFolderNotTrusted = 1307;
// The error Restore answers when the backup was written to, or changed in
// size, after it was moved aside: what lies there is not put back.
inline constexpr unsigned long kBackupChanged = 0x20000001;

// A file or folder that a command deleted or replaced, kept in the backup
// folder "veltoTemp\backup" at the root of its volume, under a name of its
// own in one of the subfolders the process fills in turn (at most 64 each),
// so that a rollback can put it back exactly as it was:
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
//
// Only the first kHeldOpenAtMost backups of the process stay open that way:
// an operation of 100,000 files would otherwise hold 100,000 handles, and
// under Wine every one is a descriptor of the process and of the server.
// Past that number a backup is closed once moved, its index on the volume
// noted with its size and time, and a Restore opens it again by its path and
// puts it back only when it is still that object, unchanged. The journal
// names it meanwhile, which keeps other operations' clean-ups away from it.
class MovedAside {
public:
    MovedAside() = default;
    ~MovedAside();
    MovedAside(const MovedAside&) = delete;
    MovedAside& operator=(const MovedAside&) = delete;

    // False, with the system's code in `error`, when the object cannot be
    // opened for deletion (someone holds it open without delete sharing;
    // a folder that holds an open file, on Windows) or cannot be moved, and
    // with kBackupFolderIsLink when the backup folder is reached through a
    // link.
    bool MoveAside(const std::wstring& path, unsigned long& error);
    // False with `error` when something is in its old place again, or with
    // kBackupChanged when the backup is not what was moved aside.
    bool Restore(unsigned long& error);
    // Leaves it to the engine's clean-up, read-only or not.
    void Release();

    bool IsHeld() const { return static_cast<bool>(handle) || closedAside; }
    const std::wstring& BackupPath() const { return backup; }
    // The words for a failure of MoveAside or Restore, naming the backup
    // where it is the backup's.
    std::wstring FailureText(unsigned long error) const;

    // What the held object shows of itself: a file's size, and the last
    // write time, which the move leaves alone.
    struct Shown {
        bool read = false;
        bool folder = false;
        long long written = 0;
        long long size = 0;
        bool operator==(const Shown&) const = default;
    };

    // How many backups the process holds open at most.
    static constexpr int kHeldOpenAtMost = 1000;

private:
    bool RestoreClosed(unsigned long& error);

    tev::FileHandle handle;
    // Moved aside but no longer open: see kHeldOpenAtMost.
    bool closedAside = false;
    unsigned long long index = 0;
    tev::FileHandle listingGuard;
    std::wstring original;
    std::wstring backup;
    std::wstring refused;
    Shown shown;
};

} // namespace stdcommands
