#pragma once

#include <windows.h>

#include <ioapi.h>

// minizip's file functions over Win32 handles, buffered (see the .cpp), with
// the open modes and sharing of the C runtime's "rb", "r+b" and "wb"; the
// path handed to unzOpen2 and zipOpen2 is a UTF-16 string (a const wchar_t*
// passed through as char*). With `failure`, which must outlive the archive,
// the system's error of the first call that fails is kept there: minizip
// answers only that it could not read, which a damaged archive answers too.
zlib_filefunc_def WideFileFunctions(DWORD* failure = nullptr);
