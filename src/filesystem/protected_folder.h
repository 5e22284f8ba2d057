#pragma once

// The folders that keep what an operation reads back later (the journal and
// uninstall folders, the asset folders, veltoTemp and its backups) carry a
// descriptor of their own: full control for SYSTEM and Administrators (and,
// for a process without elevation, for its own user), nothing inherited,
// owned by Administrators (by that user without elevation). Inherited from
// a volume root, they would let any user put bytes where an elevated
// operation later takes them from.
//
// A folder of that kind found in place is judged by its owner, who can
// always change its access list:
//   owner trusted, descriptor as made here ......... used as it is
//   owner trusted, another or inherited descriptor .. given the descriptor, then used
//   owner anyone else ............................... refused and left as it is
// Trusted are SYSTEM, Administrators and, without elevation, the process's
// own user. Wine keeps no owner it is given and shows every file of the
// process's Unix user as the process's user's: there that user is trusted
// too, elevated or not.
//
// Only MakeEngineFolder logs: the others leave it to their callers to name
// the folder in their own words.

#include "filesystem/path.h"

#include <windows.h>

#include <string>

class LogAppender;

// The answer for a folder found in place whose owner is not trusted.
inline constexpr DWORD kFolderOwnerNotTrusted = ERROR_INVALID_OWNER;
// The answer for a link found where such a folder belongs: never followed.
inline constexpr DWORD kFolderIsLink = 4395;  // the system's "reparse point encountered"

// Makes the folder `path` with the protected descriptor (its parent must be
// there), or judges and mends the folder already there. 0, or the system's
// code: ERROR_ALREADY_EXISTS when a file has the name.
DWORD EnsureProtectedFolder(const std::wstring& path);

// One of the engine's folders and what is missing above it: the folders
// below [VeltoCommon] (or, for one not below it, below its volume root) as
// EnsureProtectedFolder makes them, those above as EnsureFolder does. 0, or
// the system's code with `failed` naming the folder it concerns.
DWORD EnsureEngineFolder(const FileSystemPath& path, std::wstring& failed);

// The descriptor those folders are made with, for a file made in one of them
// that must keep a trusted owner whatever the system's default owner of an
// administrator's objects is (a journal); null when it cannot be built.
SECURITY_DESCRIPTOR* ProtectedDescriptor();

// Whether SYSTEM, Administrators or (as above) the process's own user owns
// the file or folder `path`; false when its owner cannot be read, the
// system's error of that read then in `unread` (0 when it was read).
bool IsOwnedByTrustedOwner(const std::wstring& path, DWORD* unread = nullptr);

// EnsureEngineFolder with its failure logged, naming the folder: DF072 for
// an owner not trusted, DF016 otherwise. True when the folder can be used.
bool MakeEngineFolder(const FileSystemPath& path, LogAppender* logger);
