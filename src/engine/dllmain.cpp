/*
 * Ties process-wide engine state to the DLL's loading and unloading.
 */
#include "common/module.h"
#include "engine/process_state.h"

#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        SetEngineModule(instance);
        DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        // `reserved` is null after FreeLibrary, non-null when the process is ending.
        ReleaseProcessState(reserved);
        break;
    default:
        break;
    }
    return TRUE;
}
