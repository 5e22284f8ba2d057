#pragma once

// What to do with a file that a running program holds open, when a step
// cannot replace or delete it now.
//
// A host that can ask a person (a setup window) registers a handler with
// TEVEngineSetInUseHandler before the operation. A command library asks
// through TEVAskInUse, before it leaves the change to the system's next
// start (tev/restart_operations.h):
//
//   held open --ask--> TEVInUseRetry     the library tries the change again
//                                        now, and asks again while the file
//                                        is still held
//             --ask--> TEVInUseSchedule  the change is scheduled for the
//                                        next start; the operation ends
//                                        with a restart required
//
// With no handler the answer is TEVInUseSchedule, so a host that asks
// nobody (tevhost, the silent levels) sees what it saw before the
// question existed. The engine exports TEVEngineAskInUse with C linkage;
// a library looks it up with GetProcAddress on the engine's module, so it
// still runs in an engine that has no handler to ask.

#include "tev/api.h"

#include <windows.h>

#include <cstdint>

enum TEVInUseAnswer : int32_t {
    TEVInUseSchedule = 0,  // leave the change to the next start
    TEVInUseRetry = 1,     // the program was closed: try the change again now
};

extern "C" {
// `path`: the file held open. `programs`: what holds it, as the system's
// Restart Manager names them ("Name (process 123)", separated by ", "), or
// empty when it names none (Wine's never does). Called on the engine's
// thread, while the step waits for the answer; any answer other than
// TEVInUseRetry schedules.
typedef int32_t (*TEVInUseHandler)(const wchar_t* path, const wchar_t* programs, void* context);
typedef int32_t (*TEVEngineAskInUseFunction)(const wchar_t* path, const wchar_t* programs);
}

// Registers `handler`, called with `context`, for the operations that run
// from now on; null takes it away. Set it while no operation runs.
extern "C" TEV_API void TEVEngineSetInUseHandler(TEVInUseHandler handler, void* context);

// The registered handler's answer for `path`; TEVInUseSchedule without one.
extern "C" TEV_API int32_t TEVEngineAskInUse(const wchar_t* path, const wchar_t* programs);

inline constexpr char kTEVEngineAskInUseName[] = "TEVEngineAskInUse";

// For a command library: the answer of the engine in this process, looked
// up on every call since the engine may be loaded after the library;
// TEVInUseSchedule when it has no such export.
inline int32_t TEVAskInUse(const wchar_t* path, const wchar_t* programs)
{
    const HMODULE engine = GetModuleHandleW(L"TEVEngine.dll");
    const FARPROC procedure = engine == nullptr ? nullptr : GetProcAddress(engine, kTEVEngineAskInUseName);
    if (procedure == nullptr)
        return TEVInUseSchedule;
    return reinterpret_cast<TEVEngineAskInUseFunction>(reinterpret_cast<void (*)()>(procedure))(path, programs);
}
