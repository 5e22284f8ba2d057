#pragma once

#include <ioapi.h>

// minizip's stdio file functions, except that the path handed to unzOpen2 and
// zipOpen2 is a UTF-16 string (a const wchar_t* passed through as char*),
// opened with _wfopen_s.
zlib_filefunc_def WideFileFunctions();
