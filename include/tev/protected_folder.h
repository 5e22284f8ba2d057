#pragma once

// Folders that a command library keeps what it reads back in (backups of
// what it replaced) must be writable by administrators alone, or any user
// could change what a rollback puts back: the engine makes them as it makes
// its own.

#include "tev/api.h"

#include <cstdint>

// Makes the folder `path` (its parent must be there) with full control for
// SYSTEM and Administrators (and, in a process without elevation, its
// user), owned by Administrators (by that user), inheriting nothing; or
// checks the folder already there. One whose owner is anyone else is left
// as it is and answered with ERROR_INVALID_OWNER (1307); one of a trusted
// owner with another access list is given that one. A link there is never
// followed: ERROR_REPARSE_POINT_ENCOUNTERED (4395). 0 on success, otherwise
// the system's error code.
extern "C" TEV_API uint32_t TEVEnsureProtectedFolder(const wchar_t* path);
