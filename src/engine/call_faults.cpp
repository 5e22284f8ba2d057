#include "engine/call_faults.h"

#if defined(TEV_TEST_SWITCHES)

#include <windows.h>

#include <shlobj.h>
#include <aclapi.h>

#include <sqlite3.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>

namespace {

enum Kind : int { kAny = -1, kCreate, kRead, kWrite, kFlush, kMove, kDelete, kAttributes, kTimes, kFolder,
                  kRegistry, kSecurity, kDatabase, kKindCount };

constexpr const char* kKindNames[kKindCount] = {"create", "read", "write", "flush", "move", "delete",
                                                "attributes", "times", "folder", "registry", "security",
                                                "database"};

struct Plan {
    bool armed = false;
    int kind = kAny;
    long long at = 0;
    DWORD error = 0;
    bool fromThenOn = false;
    bool everything = false;  // from then on, calls of every kind fail too
    std::wstring report;
};

// "KIND:N:ERROR[:on|:all]"; anything else arms nothing. ":all" is a device
// that dies at the N-th call of KIND: from there on every call fails.
Plan ReadPlan()
{
    Plan plan;
    char value[128];
    const DWORD length = GetEnvironmentVariableA("TEV_TEST_ONLY_FAIL_CALL", value, sizeof value);
    if (length == 0 || length >= sizeof value)
        return plan;
    const std::string text(value, length);
    const size_t first = text.find(':');
    const size_t second = first == std::string::npos ? first : text.find(':', first + 1);
    if (second == std::string::npos)
        return plan;
    const std::string kind = text.substr(0, first);
    if (kind != "any") {
        int found = kAny;
        for (int each = 0; each < kKindCount; ++each)
            if (kind == kKindNames[each])
                found = each;
        if (found == kAny)
            return plan;
        plan.kind = found;
    }
    plan.at = std::atoll(text.c_str() + first + 1);
    plan.error = static_cast<DWORD>(std::strtoul(text.c_str() + second + 1, nullptr, 10));
    const size_t third = text.find(':', second + 1);
    plan.everything = third != std::string::npos && text.compare(third + 1, std::string::npos, "all") == 0;
    plan.fromThenOn = plan.everything
        || (third != std::string::npos && text.compare(third + 1, std::string::npos, "on") == 0);
    if (plan.at < 1 || plan.error == 0)
        return plan;
    wchar_t report[MAX_PATH];
    const DWORD reportLength = GetEnvironmentVariableW(L"TEV_TEST_ONLY_FAIL_CALL_REPORT", report, MAX_PATH);
    if (reportLength != 0 && reportLength < MAX_PATH)
        plan.report.assign(report, reportLength);
    plan.armed = true;
    return plan;
}

Plan plan;
std::atomic<long long> counted{0};
std::atomic<bool> dead{false};  // ":all" and its call has come
// Set while the wrapped SQLite VFS runs: its Win32 calls are its own.
thread_local int insideDatabase = 0;

// The system's functions, as found before the rewrite; the report writes
// through them, so that it is not counted itself.
using CreateFileWFunction = decltype(&CreateFileW);
using WriteFileFunction = decltype(&WriteFile);
CreateFileWFunction realCreateFile = nullptr;
WriteFileFunction realWriteFile = nullptr;

void ReportLine(const char* line, int size)
{
    if (plan.report.empty() || realCreateFile == nullptr || realWriteFile == nullptr || size <= 0)
        return;
    const HANDLE file = realCreateFile(plan.report.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return;
    DWORD written = 0;
    realWriteFile(file, line, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
}

void Report(long long n, const char* call, DWORD error, const char* path = nullptr)
{
    char line[MAX_PATH * 3 + 160];
    ReportLine(line, std::snprintf(line, sizeof line, "%lld %s %lu%s%s\r\n", n, call, static_cast<unsigned long>(error),
                                   path == nullptr || *path == '\0' ? "" : " ", path == nullptr ? "" : path));
}

// The error with which this call fails, or 0 when it goes through; `path`
// (UTF-8), where the call names one, goes into the report.
DWORD Due(int kind, const char* call, const char* path = nullptr)
{
    if (!plan.armed || insideDatabase != 0)
        return 0;
    if (plan.kind != kAny && plan.kind != kind)
        return dead ? plan.error : 0;
    const long long n = ++counted;
    if (n < plan.at || (n > plan.at && !plan.fromThenOn))
        return 0;
    if (n == plan.at) {
        Report(n, call, plan.error, path);
        dead = plan.everything;
    }
    return plan.error;
}

// How a function answers a failure.
enum class Fails { kFalse, kInvalidHandle, kStatus };

struct Hook {
    const char* module;  // lower case, as compared
    const char* name;
    int kind;
    Fails fails;
    void* wrapper;
    void* real;
};

template <size_t I>
Hook& HookAt();

// The path a call names first, for the report.
template <typename First, typename... Rest>
std::string FirstPath(First first, Rest...)
{
    std::string path;
    if constexpr (std::is_same_v<First, LPCWSTR>) {
        if (first != nullptr) {
            char text[MAX_PATH * 3];
            const int size = WideCharToMultiByte(CP_UTF8, 0, first, -1, text, sizeof text, nullptr, nullptr);
            if (size > 0)
                path.assign(text, static_cast<size_t>(size - 1));
        }
    }
    return path;
}

template <size_t I, typename R, typename... A>
R WINAPI Wrapped(A... arguments)
{
    Hook& hook = HookAt<I>();
    const bool due = plan.armed && insideDatabase == 0;
    if (const DWORD error = due ? Due(hook.kind, hook.name, FirstPath(arguments...).c_str()) : 0; error != 0) {
        if (hook.fails == Fails::kStatus) {
            if constexpr (std::is_pointer_v<R>)
                return nullptr;
            else
                return static_cast<R>(error);
        }
        SetLastError(error);
        if constexpr (std::is_pointer_v<R>)
            return hook.fails == Fails::kInvalidHandle ? reinterpret_cast<R>(INVALID_HANDLE_VALUE) : nullptr;
        else
            return R{};
    }
    return reinterpret_cast<R(WINAPI*)(A...)>(hook.real)(arguments...);
}

template <size_t I, typename R, typename... A>
void* WrapperFor(R(WINAPI*)(A...))
{
    return reinterpret_cast<void*>(&Wrapped<I, R, A...>);
}

// SetFileInformationByHandle changes attributes and times, renames or
// deletes, by its class: counted as what it does.
BOOL WINAPI WrappedSetFileInformationByHandle(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);

HMODULE WINAPI WrappedLoadLibraryExW(LPCWSTR, HANDLE, DWORD);

#define TEV_HOOK(index, module, function, kind, fails) \
    {module, #function, kind, fails, WrapperFor<index>(&function), nullptr}

Hook hooks[] = {
    TEV_HOOK(0, "kernel32.dll", CreateFileW, kCreate, Fails::kInvalidHandle),
    TEV_HOOK(1, "kernel32.dll", ReadFile, kRead, Fails::kFalse),
    TEV_HOOK(2, "kernel32.dll", WriteFile, kWrite, Fails::kFalse),
    TEV_HOOK(3, "kernel32.dll", SetEndOfFile, kWrite, Fails::kFalse),
    TEV_HOOK(4, "kernel32.dll", CopyFileW, kWrite, Fails::kFalse),
    TEV_HOOK(5, "kernel32.dll", CopyFileExW, kWrite, Fails::kFalse),
    TEV_HOOK(6, "kernel32.dll", FlushFileBuffers, kFlush, Fails::kFalse),
    TEV_HOOK(7, "kernel32.dll", MoveFileExW, kMove, Fails::kFalse),
    TEV_HOOK(8, "kernel32.dll", DeleteFileW, kDelete, Fails::kFalse),
    TEV_HOOK(9, "kernel32.dll", SetFileAttributesW, kAttributes, Fails::kFalse),
    TEV_HOOK(10, "kernel32.dll", SetFileTime, kTimes, Fails::kFalse),
    TEV_HOOK(11, "kernel32.dll", CreateDirectoryW, kFolder, Fails::kFalse),
    TEV_HOOK(12, "kernel32.dll", RemoveDirectoryW, kFolder, Fails::kFalse),
    TEV_HOOK(13, "shell32.dll", SHCreateDirectoryExW, kFolder, Fails::kStatus),
    TEV_HOOK(14, "advapi32.dll", RegCreateKeyExW, kRegistry, Fails::kStatus),
    TEV_HOOK(15, "advapi32.dll", RegOpenKeyExW, kRegistry, Fails::kStatus),
    TEV_HOOK(16, "advapi32.dll", RegSetValueExW, kRegistry, Fails::kStatus),
    TEV_HOOK(17, "advapi32.dll", RegDeleteValueW, kRegistry, Fails::kStatus),
    TEV_HOOK(18, "advapi32.dll", RegDeleteKeyW, kRegistry, Fails::kStatus),
    TEV_HOOK(19, "advapi32.dll", RegDeleteTreeW, kRegistry, Fails::kStatus),
    TEV_HOOK(20, "advapi32.dll", SetNamedSecurityInfoW, kSecurity, Fails::kStatus),
    TEV_HOOK(21, "advapi32.dll", GetNamedSecurityInfoW, kSecurity, Fails::kStatus),
    TEV_HOOK(22, "advapi32.dll", SetKernelObjectSecurity, kSecurity, Fails::kFalse),
    {"kernel32.dll", "SetFileInformationByHandle", kAttributes, Fails::kFalse,
     reinterpret_cast<void*>(&WrappedSetFileInformationByHandle), nullptr},
    {"kernel32.dll", "LoadLibraryExW", kAny, Fails::kFalse, reinterpret_cast<void*>(&WrappedLoadLibraryExW),
     nullptr},
};

#undef TEV_HOOK

constexpr size_t kSetFileInformation = 23;
constexpr size_t kLoadLibrary = 24;

template <size_t I>
Hook& HookAt()
{
    return hooks[I];
}

BOOL WINAPI WrappedSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS type, LPVOID data, DWORD size)
{
    int kind = kAttributes;
    if (type == FileRenameInfo)
        kind = kMove;
    else if (type == FileDispositionInfo)
        kind = kDelete;
    if (const DWORD error = Due(kind, "SetFileInformationByHandle"); error != 0) {
        SetLastError(error);
        return FALSE;
    }
    return reinterpret_cast<decltype(&SetFileInformationByHandle)>(hooks[kSetFileInformation].real)(file, type, data,
                                                                                                    size);
}

// Module names in import tables come in any letter case; ours are lower case.
bool SameModule(const char* lower, const char* name)
{
    for (; *lower != '\0' && *name != '\0'; ++lower, ++name) {
        const char c = *name >= 'A' && *name <= 'Z' ? static_cast<char>(*name - 'A' + 'a') : *name;
        if (c != *lower)
            return false;
    }
    return *lower == *name;
}

void* SystemFunction(const Hook& hook)
{
    const HMODULE module = GetModuleHandleA(hook.module);
    return module == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(module, hook.name));
}

// Leads the module's imports of the hooked functions to the wrappers.
void RewriteImports(HMODULE module)
{
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0)
        return;
    for (auto* imported = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         imported->Name != 0; ++imported) {
        const char* dll = reinterpret_cast<const char*>(base + imported->Name);
        if (imported->OriginalFirstThunk == 0)
            continue;
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imported->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + imported->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal))
                continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            const char* function = reinterpret_cast<const char*>(byName->Name);
            for (Hook& hook : hooks) {
                if (std::strcmp(hook.name, function) != 0 || !SameModule(hook.module, dll))
                    continue;
                void* current = reinterpret_cast<void*>(slots->u1.Function);
                if (current == hook.wrapper)
                    break;
                if (hook.real == nullptr)
                    hook.real = current;
                DWORD protection = 0;
                if (VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) {
                    slots->u1.Function = reinterpret_cast<ULONG_PTR>(hook.wrapper);
                    VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
                }
                break;
            }
        }
    }
}

HMODULE WINAPI WrappedLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags)
{
    const HMODULE module = reinterpret_cast<decltype(&LoadLibraryExW)>(hooks[kLoadLibrary].real)(name, file, flags);
    if (module != nullptr && (flags & (LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE)) == 0)
        RewriteImports(module);
    return module;
}

// The SQLite VFS that counts and fails the database's own I/O. Each file
// object is ours, followed by the wrapped VFS's.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_vfs faultVfs;
sqlite3_io_methods faultMethods;

sqlite3_vfs* WrappedVfs()
{
    return static_cast<sqlite3_vfs*>(faultVfs.pAppData);
}

sqlite3_file* RealFile(sqlite3_file* file)
{
    return reinterpret_cast<FaultFile*>(file)->real;
}

class InsideDatabase {
public:
    InsideDatabase() { ++insideDatabase; }
    ~InsideDatabase() { --insideDatabase; }
    InsideDatabase(const InsideDatabase&) = delete;
    InsideDatabase& operator=(const InsideDatabase&) = delete;
};

// SQLite's code for a failed call, with the Windows error kept as the
// last error for whoever reads it.
int DatabaseFailure(DWORD error, int code)
{
    SetLastError(error);
    return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? SQLITE_FULL : code;
}

int FaultClose(sqlite3_file* file)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xClose(RealFile(file));
}

int FaultRead(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset)
{
    if (const DWORD error = Due(kDatabase, "sqlite3 xRead"); error != 0) {
        SetLastError(error);
        return SQLITE_IOERR_READ;
    }
    InsideDatabase inside;
    return RealFile(file)->pMethods->xRead(RealFile(file), data, amount, offset);
}

int FaultWrite(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset)
{
    if (const DWORD error = Due(kDatabase, "sqlite3 xWrite"); error != 0)
        return DatabaseFailure(error, SQLITE_IOERR_WRITE);
    InsideDatabase inside;
    return RealFile(file)->pMethods->xWrite(RealFile(file), data, amount, offset);
}

int FaultTruncate(sqlite3_file* file, sqlite3_int64 size)
{
    if (const DWORD error = Due(kDatabase, "sqlite3 xTruncate"); error != 0)
        return DatabaseFailure(error, SQLITE_IOERR_TRUNCATE);
    InsideDatabase inside;
    return RealFile(file)->pMethods->xTruncate(RealFile(file), size);
}

int FaultSync(sqlite3_file* file, int flags)
{
    if (const DWORD error = Due(kDatabase, "sqlite3 xSync"); error != 0)
        return DatabaseFailure(error, SQLITE_IOERR_FSYNC);
    InsideDatabase inside;
    return RealFile(file)->pMethods->xSync(RealFile(file), flags);
}

int FaultFileSize(sqlite3_file* file, sqlite3_int64* size)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xFileSize(RealFile(file), size);
}

int FaultLock(sqlite3_file* file, int level)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xLock(RealFile(file), level);
}

int FaultUnlock(sqlite3_file* file, int level)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xUnlock(RealFile(file), level);
}

int FaultCheckReservedLock(sqlite3_file* file, int* out)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xCheckReservedLock(RealFile(file), out);
}

int FaultFileControl(sqlite3_file* file, int op, void* argument)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xFileControl(RealFile(file), op, argument);
}

int FaultSectorSize(sqlite3_file* file)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xSectorSize(RealFile(file));
}

int FaultDeviceCharacteristics(sqlite3_file* file)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xDeviceCharacteristics(RealFile(file));
}

int FaultShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xShmMap(RealFile(file), page, size, extend, out);
}

int FaultShmLock(sqlite3_file* file, int offset, int n, int flags)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xShmLock(RealFile(file), offset, n, flags);
}

void FaultShmBarrier(sqlite3_file* file)
{
    InsideDatabase inside;
    RealFile(file)->pMethods->xShmBarrier(RealFile(file));
}

int FaultShmUnmap(sqlite3_file* file, int deleteFlag)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xShmUnmap(RealFile(file), deleteFlag);
}

int FaultFetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xFetch(RealFile(file), offset, amount, out);
}

int FaultUnfetch(sqlite3_file* file, sqlite3_int64 offset, void* pointer)
{
    InsideDatabase inside;
    return RealFile(file)->pMethods->xUnfetch(RealFile(file), offset, pointer);
}

int FaultOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    auto* ours = reinterpret_cast<FaultFile*>(file);
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    ours->real->pMethods = nullptr;
    file->pMethods = nullptr;
    if (const DWORD error = Due(kDatabase, "sqlite3 xOpen", name); error != 0) {
        SetLastError(error);
        return SQLITE_CANTOPEN;
    }
    InsideDatabase inside;
    const int result = WrappedVfs()->xOpen(WrappedVfs(), name, ours->real, flags, outFlags);
    if (ours->real->pMethods != nullptr) {
        if (faultMethods.iVersion == 0) {
            const sqlite3_io_methods& real = *ours->real->pMethods;
            faultMethods = {real.iVersion, FaultClose, FaultRead, FaultWrite, FaultTruncate, FaultSync,
                            FaultFileSize, FaultLock, FaultUnlock, FaultCheckReservedLock, FaultFileControl,
                            FaultSectorSize, FaultDeviceCharacteristics, FaultShmMap, FaultShmLock,
                            FaultShmBarrier, FaultShmUnmap, FaultFetch, FaultUnfetch};
        }
        file->pMethods = &faultMethods;
    }
    return result;
}

int FaultDelete(sqlite3_vfs*, const char* name, int syncDirectory)
{
    if (const DWORD error = Due(kDatabase, "sqlite3 xDelete", name); error != 0) {
        SetLastError(error);
        return SQLITE_IOERR_DELETE;
    }
    InsideDatabase inside;
    return WrappedVfs()->xDelete(WrappedVfs(), name, syncDirectory);
}

int FaultAccess(sqlite3_vfs*, const char* name, int flags, int* out)
{
    InsideDatabase inside;
    return WrappedVfs()->xAccess(WrappedVfs(), name, flags, out);
}

int FaultFullPathname(sqlite3_vfs*, const char* name, int size, char* out)
{
    InsideDatabase inside;
    return WrappedVfs()->xFullPathname(WrappedVfs(), name, size, out);
}

void RegisterDatabaseVfs()
{
    sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
    if (real == nullptr)
        return;
    faultVfs = *real;
    faultVfs.pNext = nullptr;
    faultVfs.zName = "tev-call-faults";
    faultVfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + real->szOsFile;
    faultVfs.pAppData = real;
    faultVfs.xOpen = FaultOpen;
    faultVfs.xDelete = FaultDelete;
    faultVfs.xAccess = FaultAccess;
    faultVfs.xFullPathname = FaultFullPathname;
    sqlite3_vfs_register(&faultVfs, 1);
}

bool Arm()
{
    plan = ReadPlan();
    if (!plan.armed)
        return false;
    for (Hook& hook : hooks)
        hook.real = SystemFunction(hook);
    realCreateFile = reinterpret_cast<CreateFileWFunction>(hooks[0].real);
    realWriteFile = reinterpret_cast<WriteFileFunction>(hooks[2].real);
    HMODULE self = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&Arm), &self))
        RewriteImports(self);
    RegisterDatabaseVfs();
    return true;
}

// When the process ends normally: how many calls of the kind it made, so
// that a loop knows its range before it starts.
struct CountAtExit {
    ~CountAtExit()
    {
        if (!plan.armed)
            return;
        char line[64];
        ReportLine(line, std::snprintf(line, sizeof line, "calls %lld\r\n", counted.load()));
    }
};

const bool kArmed = Arm();
const CountAtExit kCountAtExit;

} // namespace

#endif
