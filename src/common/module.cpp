/*
 * Keeps the engine's module handle: SetEngineModule records it, and EngineModule looks it up
 * itself when none was recorded.
 */
#include "common/module.h"

namespace {
HMODULE engineModule = nullptr;
} // namespace

void SetEngineModule(HMODULE module)
{
    engineModule = module;
}

HMODULE EngineModule()
{
    if (engineModule == nullptr) {
        // Finds the module by the address of a function in it, without adding a reference that
        // someone would have to release.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&SetEngineModule), &engineModule);
    }
    return engineModule;
}
