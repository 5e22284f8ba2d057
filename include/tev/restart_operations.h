#pragma once

// What the system carries out when it starts next: the renames and
// deletions that MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT schedules for
// a file held open, which cannot be replaced or deleted while its program
// runs. A command library that schedules one names it in the engine's
// journal first (TEVJournalRestartScheduled, tev/change_journal.h), so that
// a rollback or a recovery can take it back, and the operation that
// scheduled it tells its host that a restart is required
// (TEVEngineRestartRequired, tev/engine.h).

#include "tev/api.h"

#include <cstdint>

// Takes every scheduled rename of `path` to `newPath` (a deletion of `path`
// when `newPath` is null or empty) off the system's list, leaving the rest
// of the list as it is. 0 when nothing of it is left (also when there was
// nothing), otherwise the system's error code.
extern "C" TEV_API uint32_t TEVCancelAtRestart(const wchar_t* path, const wchar_t* newPath);

// 1 when the system's list holds a rename of `path` to `newPath` (a
// deletion of `path` when `newPath` is null or empty), else 0; 0 also when
// the list cannot be read.
extern "C" TEV_API int32_t TEVIsScheduledAtRestart(const wchar_t* path, const wchar_t* newPath);

// The path whose rename onto `newPath` the system's list holds (what
// replaces `newPath` at the next start; the first such rename when there
// are several), with its terminating null copied into `path` when
// `capacity` characters hold it. Its length in characters; 0 when no
// rename onto `newPath` is scheduled or the list cannot be read.
extern "C" TEV_API uint32_t TEVReplacementAtRestart(const wchar_t* newPath, wchar_t* path, uint32_t capacity);
