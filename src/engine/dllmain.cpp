#include "engine/module.h"
#include "libraries/library_manager.h"

#include <sqlite3.h>
#include <windows.h>

// Process detach releases what outlives the calls, in this order:
//   1. the command library registry, freeing every loaded library (their
//      command objects went with the engines that owned them);
//   2. SQLite, once nothing can use it any more.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    switch (reason) {
    case DLL_PROCESS_ATTACH:
        SetEngineModule(instance);
        DisableThreadLibraryCalls(instance);
        break;
    case DLL_PROCESS_DETACH:
        LibraryManager::releaseAll();
        sqlite3_shutdown();
        break;
    default:
        break;
    }
    return TRUE;
}
