#pragma once

// Owners of the system handles a command opens, each closed on every way out
// of its scope. Nothing of these crosses to the engine; they are here so
// that the engine and command libraries write each one once.

#include <windows.h>

#include <memory>
#include <type_traits>

namespace tev {

struct FileHandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct FindHandleClose {
    void operator()(HANDLE handle) const { FindClose(handle); }
};
struct RegistryKeyClose {
    void operator()(HKEY key) const { RegCloseKey(key); }
};
struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Empty rather than INVALID_HANDLE_VALUE when the open failed.
using FileHandle = std::unique_ptr<void, FileHandleClose>;
using FindHandle = std::unique_ptr<void, FindHandleClose>;
using RegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyClose>;
// Memory the system allocated with LocalAlloc for the caller (FormatMessageW
// with FORMAT_MESSAGE_ALLOCATE_BUFFER, security descriptors and ACLs).
template <typename T>
using LocalMemory = std::unique_ptr<T, LocalMemoryFree>;

inline FileHandle OwnFileHandle(HANDLE handle)
{
    return FileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

inline FindHandle OwnFindHandle(HANDLE handle)
{
    return FindHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

} // namespace tev
