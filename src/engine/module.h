#pragma once

#include <windows.h>

// The module the engine's code lives in: TEVEngine.dll as recorded when the
// library is attached, or, for code linked statically (the tests), the
// module that holds this code.
HMODULE EngineModule();
void SetEngineModule(HMODULE module);

// What the engine library releases when it is detached from the process:
// the command library registry, freeing every loaded library, then SQLite.
// At process exit (`reserved` not null) it releases nothing: the loader
// lock is held and the libraries may be detached already.
void ReleaseProcessState(LPVOID reserved);
