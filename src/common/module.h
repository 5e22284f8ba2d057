#pragma once

#include <windows.h>

// The module the engine's code lives in: TEVEngine.dll as recorded when the
// library is attached, or, for code linked statically (the tests), the
// module that holds this code.
HMODULE EngineModule();
void SetEngineModule(HMODULE module);
