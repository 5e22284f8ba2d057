#pragma once

// What identifies a file or folder moved aside, written into its "moved"
// entry after the original and the backup:
//   moved TAB original TAB backup TAB size TAB written TAB id TAB entries TAB hash
// size and written are a file's size and last write time (a folder's: the
// sum of the sizes of all files below it and the newest last write time of
// it and everything below), id the volume's index of the file or folder,
// entries the number of files and folders below a folder (0 for a file),
// all in decimal. hash is the SHA-256 of the bytes (a folder's: of the
// names and bytes of all below it) in hex, written only where the backup
// folder cannot be kept from other users: on a volume without access lists
// (FAT, exFAT). An entry of two fields, from before, is put back unchecked.
//
// A recovery puts a backup back only when it is still what was moved:
// anyone who could write into the backup folder would otherwise choose
// the bytes that a rollback puts in place.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct MovedIdentity {
    uint64_t size = 0;
    uint64_t written = 0;
    uint64_t id = 0;
    uint64_t entries = 0;
    std::wstring hash;
};

// False when `path` cannot be opened or read; links are described, never
// followed. `opened`, when given, is a handle to `path` to read through.
bool ReadMovedIdentity(const std::wstring& path, bool withHash, MovedIdentity& identity, HANDLE opened = nullptr);

// The root of the volume that holds `path` (C:\); empty when unknown. And
// whether a volume keeps access lists (FILE_PERSISTENT_ACLS): the second
// asks the volume, which costs more than a move under Wine.
std::wstring VolumeRootOf(const std::wstring& path);
bool VolumeKeepsAccessLists(const std::wstring& root);

// The fields after the backup's path, and back; false for fields that are
// not five or do not read as numbers.
std::vector<std::wstring> MovedIdentityFields(const MovedIdentity& identity);
bool MovedIdentityFromFields(const std::vector<std::wstring>& fields, size_t first, MovedIdentity& identity);

// For the fields of a "moved" entry: empty when the backup is what was
// moved there, or the entry records nothing about it; otherwise what about
// it changed, in words.
std::wstring BackupChangeSinceMoved(const std::vector<std::wstring>& movedFields);
