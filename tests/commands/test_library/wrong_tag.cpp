// A command library that says it was built with another toolchain (the
// build gives it a false tag). The engine must refuse it before it calls
// anything else in it; WrongTagCalls tells the test what was called.

#include "tev/library.h"

namespace {
int32_t calls = 0;
} // namespace

extern "C" __declspec(dllexport) int32_t GetCommandObject(int32_t, std::vector<std::wstring>&, LogAppender*,
                                                          TEVProperty*, std::vector<TEVCommand*>&)
{
    ++calls;
    return 0;
}

extern "C" __declspec(dllexport) void SetTEVController(TEVController*)
{
    ++calls;
}

extern "C" __declspec(dllexport) void SetLogger(LogAppender*)
{
    ++calls;
}

extern "C" __declspec(dllexport) int32_t WrongTagCalls()
{
    return calls;
}

TEV_LIBRARY_TOOLCHAIN_TAG()
