/*
 * Tears down process-wide state on detach, command libraries before SQLite.
 */
#include "engine/process_state.h"

#include "libraries/library_manager.h"

#include <sqlite3.h>

void ReleaseProcessState(LPVOID reserved)
{
    if (reserved != nullptr)
        return;
    LibraryManager::releaseAll();
    sqlite3_shutdown();
}
