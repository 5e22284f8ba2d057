#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

// Gives the built-in Administrators group full control of the object at
// `path` (inherited by what lies below a folder). True when the object's
// access list now says so. Never logs.
bool AcquirePermission(const wchar_t* path);

// Merges one allowing entry with full control for `sid` into the object's
// access list. `errorCode` receives the Windows code of the deciding step
// (0 on success).
bool GrantAccess(const wchar_t* objectName, PSID sid, uint32_t& errorCode);

// A security identifier's bytes; empty when the system cannot make it.
std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type);
// The user of `token`, opened for TOKEN_QUERY; empty when it cannot be read.
std::vector<BYTE> TokenUserSid(HANDLE token);
