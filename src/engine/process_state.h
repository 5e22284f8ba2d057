#pragma once

#include <windows.h>

// What the engine library releases when it is detached from the process:
// the command library registry, freeing every loaded library, then SQLite.
// At process exit (`reserved` not null) it releases nothing: the loader
// lock is held and the libraries may be detached already.
void ReleaseProcessState(LPVOID reserved);
