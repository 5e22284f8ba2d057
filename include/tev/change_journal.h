#pragma once

// The engine's journal of changes, as command libraries write to it.
//
// Before a library makes a change that a rollback must undo, it hands the
// engine a description of it; the engine writes it through to the disk and
// only then answers. When the process dies in the middle of an operation,
// the next operation (or "tevhost recover") undoes what the journal names,
// newest first, with no help from the library.
//
// The engine exports TEVJournalRecordChange with C linkage. A library looks
// it up with GetProcAddress on the engine's module ("TEVEngine.dll"), so
// that it still loads into an engine that has no journal; there, and while
// no operation runs, it answers TEVJournalNotKept and the change is undone
// only by the library's own rollback.

#include <windows.h>

#include <cstddef>
#include <cstdint>

enum TEVJournalChangeKind : int32_t {
    // path: a file that was not there and is about to be made.
    TEVJournalFileCreated = 1,
    // path: a folder that was not there and is about to be made.
    TEVJournalFolderCreated = 2,
    // path is about to be renamed to backup (same volume): a file or a whole
    // folder, which a recovery renames back with its bytes, attributes and
    // times.
    TEVJournalMovedAside = 3,
    // The value valueName of the key path below root is about to be written
    // or deleted; valueExisted says whether it was there, with valueType and
    // valueData/valueSize as they were.
    TEVJournalRegistryValue = 4,
    // The key path below root was not there and is about to be made.
    TEVJournalRegistryKeyCreated = 5,
    // The key path below root, which is there, is about to be deleted; its
    // values are handed over one by one as TEVJournalRegistryValue.
    TEVJournalRegistryKeyDeleted = 6,
    // path: what is about to be done that no recovery can undo (a program
    // run), named so that a recovery can report it.
    TEVJournalUnrecoverable = 7,
    // path is about to be scheduled for the system's next start
    // (MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT): renamed to backup, or
    // deleted when backup is null. A recovery that rolls the operation back
    // takes it off the system's list again (tev/restart_operations.h); the
    // operation, once kept, ends with a restart required while it is on the
    // list. The engine notes this kind even when it keeps no journal
    // (TEVJournalNotKept): a library names every schedule this way.
    TEVJournalRestartScheduled = 8,
    // What the system's next start would do at a path a step puts something
    // at now, scheduled by an earlier step or operation, is about to be taken
    // off the list: the deletion of path (backup null), or the rename of path
    // to backup (a new file that waits for backup). A recovery that rolls the
    // operation back schedules it again.
    TEVJournalRestartCancelled = 9,
};

struct TEVJournalChange {
    uint32_t size;  // sizeof(TEVJournalChange), so that fields can be added
    int32_t kind;   // a TEVJournalChangeKind
    const wchar_t* path;
    const wchar_t* backup;
    // A predefined key (HKEY_LOCAL_MACHINE ...) as its number; keys are the
    // ones a 32-bit process sees.
    uint32_t root;
    const wchar_t* valueName;
    int32_t valueExisted;
    uint32_t valueType;
    const void* valueData;
    uint32_t valueSize;
    // TEVJournalMovedAside: the library's open handle to path, if it holds
    // one (FILE_READ_ATTRIBUTES at least), through which the engine reads
    // what identifies the original, so that a recovery puts back only what
    // was moved; without it the engine opens path itself. Only read during
    // the call.
    HANDLE object;
};

enum TEVJournalAnswer : int32_t {
    TEVJournalWritten = 0,   // on the disk: make the change
    TEVJournalNotKept = -1,  // no journal in this process: make the change
    // Any other answer is the system's error code: the entry could not be
    // written, and the change must not be made.
};

extern "C" {
typedef int32_t (*TEVJournalRecordChangeFunction)(const TEVJournalChange* change);
}

inline constexpr char kTEVJournalRecordChangeName[] = "TEVJournalRecordChange";

// The size of a TEVJournalChange before `object` was added: the engine still
// takes a change of that size from a library built before.
inline constexpr uint32_t kTEVJournalChangeFirstSize = static_cast<uint32_t>(offsetof(TEVJournalChange, object));

// Hands `change` (its size filled in here) to the journal of the engine in
// this process. The export is looked up on every call, since the engine may
// be loaded, and unloaded, after the library; without it the answer is
// TEVJournalNotKept.
inline int32_t TEVRecordJournalChange(TEVJournalChange change)
{
    change.size = sizeof change;
    const HMODULE engine = GetModuleHandleW(L"TEVEngine.dll");
    const FARPROC procedure = engine == nullptr ? nullptr : GetProcAddress(engine, kTEVJournalRecordChangeName);
    if (procedure == nullptr)
        return TEVJournalNotKept;
    return reinterpret_cast<TEVJournalRecordChangeFunction>(reinterpret_cast<void (*)()>(procedure))(&change);
}
