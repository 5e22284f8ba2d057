#pragma once

// Owners of the system handles the commands open; each closes on every way out.

#include <windows.h>

#include <memory>
#include <type_traits>

namespace stdcommands {

struct FileHandleClose {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
struct FindHandleClose {
    void operator()(HANDLE handle) const { FindClose(handle); }
};
struct RegistryKeyClose {
    void operator()(HKEY key) const { RegCloseKey(key); }
};

// Empty rather than INVALID_HANDLE_VALUE when the open failed.
using FileHandle = std::unique_ptr<void, FileHandleClose>;
using FindHandle = std::unique_ptr<void, FindHandleClose>;
using RegistryKey = std::unique_ptr<std::remove_pointer_t<HKEY>, RegistryKeyClose>;

inline FileHandle OwnFileHandle(HANDLE handle)
{
    return FileHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

inline FindHandle OwnFindHandle(HANDLE handle)
{
    return FindHandle(handle == INVALID_HANDLE_VALUE ? nullptr : handle);
}

} // namespace stdcommands
