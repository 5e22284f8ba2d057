#pragma once

// The access list of the folder that holds a product's uninstaller copy.
//
// Kept apart from the rest of the copy on purpose: the engine's own folders
// get the same kind of descriptor from src/filesystem, and this function
// is to become a call of that code once the hosts can reach it.

#include <windows.h>

#include <string>

// Gives `folder` an access list of its own, inherited from nothing: full
// control for SYSTEM and the Administrators, and for the calling user too
// when `withUser` (a product registered for one user, whose copy lies in
// that user's profile). Everything made in the folder inherits it. Answers
// ERROR_SUCCESS or the system's error.
DWORD ProtectCopyFolder(const std::wstring& folder, bool withUser);
