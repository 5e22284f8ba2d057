#include "filesystem/restart_operations.h"

#include "tev/api.h"
#include "tev/restart_operations.h"

#include <windows.h>

#include <mutex>
#include <utility>

namespace {

// Steps run on more than one thread.
class NotedOperations {
public:
    static NotedOperations& Get()
    {
        static NotedOperations noted;
        return noted;
    }

    std::mutex mutex;
    std::vector<std::pair<std::wstring, std::wstring>> operations;
};

constexpr wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr wchar_t kPendingRenames[] = L"PendingFileRenameOperations";
constexpr wchar_t kKernelPrefix[] = L"\\??\\";
constexpr wchar_t kKernelUncPrefix[] = L"\\??\\UNC\\";

struct Key {
    HKEY key = nullptr;
    ~Key()
    {
        if (key != nullptr)
            RegCloseKey(key);
    }
};

std::wstring FromKernelForm(const std::wstring& path)
{
    if (path.rfind(kKernelUncPrefix, 0) == 0)
        return L"\\\\" + path.substr(std::size(kKernelUncPrefix) - 1);
    if (path.rfind(kKernelPrefix, 0) == 0)
        return path.substr(std::size(kKernelPrefix) - 1);
    return path;
}

bool SamePath(const std::wstring& a, const std::wstring& b)
{
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE)
        == CSTR_EQUAL;
}

// The strings of the value as stored, empty ones included: an empty new
// path is what makes a pair a deletion.
bool ReadStrings(HKEY key, std::vector<std::wstring>& strings, DWORD& error)
{
    DWORD type = 0;
    DWORD bytes = 0;
    error = RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &bytes);
    if (error == ERROR_FILE_NOT_FOUND) {
        error = 0;
        return true;
    }
    if (error != ERROR_SUCCESS)
        return false;
    if (type != REG_MULTI_SZ) {
        error = ERROR_INVALID_DATA;
        return false;
    }
    std::wstring data(bytes / sizeof(wchar_t) + 2, L'\0');
    error = RegQueryValueExW(key, kPendingRenames, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes);
    if (error != ERROR_SUCCESS)
        return false;
    data.resize(bytes / sizeof(wchar_t));
    // The list ends with an empty string after the last pair; a deletion's
    // empty new path is a string of its own.
    while (!data.empty() && data.back() == L'\0')
        data.pop_back();
    size_t start = 0;
    while (start <= data.size() && !data.empty()) {
        const size_t end = data.find(L'\0', start);
        strings.push_back(data.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            break;
        start = end + 1;
    }
    // A deletion last in the list lost its empty new path to the trimming.
    if (strings.size() % 2 != 0)
        strings.emplace_back();
    return true;
}

} // namespace

bool ReadRestartOperations(std::vector<RestartOperation>& operations, DWORD& error)
{
    Key key;
    error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key.key);
    if (error == ERROR_FILE_NOT_FOUND) {
        error = 0;
        return true;
    }
    if (error != ERROR_SUCCESS)
        return false;
    std::vector<std::wstring> strings;
    if (!ReadStrings(key.key, strings, error))
        return false;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
        RestartOperation operation;
        operation.path = FromKernelForm(strings[i]);
        std::wstring target = strings[i + 1];
        operation.replaces = !target.empty() && target[0] == L'!';
        operation.newPath = FromKernelForm(operation.replaces ? target.substr(1) : target);
        operations.push_back(std::move(operation));
    }
    return true;
}

void ForgetNotedRestartOperations()
{
    NotedOperations& noted = NotedOperations::Get();
    const std::lock_guard<std::mutex> hold(noted.mutex);
    noted.operations.clear();
}

void NoteRestartOperation(const std::wstring& path, const std::wstring& newPath)
{
    NotedOperations& noted = NotedOperations::Get();
    const std::lock_guard<std::mutex> hold(noted.mutex);
    noted.operations.emplace_back(path, newPath);
}

bool NotedRestartOperationsLeft()
{
    NotedOperations& noted = NotedOperations::Get();
    const std::lock_guard<std::mutex> hold(noted.mutex);
    if (noted.operations.empty())
        return false;
    std::vector<RestartOperation> operations;
    DWORD error = 0;
    // A list that cannot be read may still hold them: a restart is asked for.
    if (!ReadRestartOperations(operations, error))
        return true;
    for (const auto& [path, newPath] : noted.operations)
        for (const RestartOperation& operation : operations)
            if (SamePath(operation.path, path) && SamePath(operation.newPath, newPath))
                return true;
    return false;
}

DWORD CancelRestartOperation(const std::wstring& path, const std::wstring& newPath)
{
    Key key;
    DWORD error = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key.key);
    if (error == ERROR_FILE_NOT_FOUND)
        return 0;
    if (error != ERROR_SUCCESS)
        return error;
    std::vector<std::wstring> strings;
    if (!ReadStrings(key.key, strings, error))
        return error;
    std::wstring kept;
    bool cancelled = false;
    for (size_t i = 0; i + 1 < strings.size(); i += 2) {
        const std::wstring& target = strings[i + 1];
        const std::wstring shown = FromKernelForm(!target.empty() && target[0] == L'!' ? target.substr(1) : target);
        if (SamePath(FromKernelForm(strings[i]), path) && SamePath(shown, newPath)) {
            cancelled = true;
            continue;
        }
        kept += strings[i];
        kept += L'\0';
        kept += target;
        kept += L'\0';
    }
    if (!cancelled)
        return 0;
    if (kept.empty()) {
        error = RegDeleteValueW(key.key, kPendingRenames);
        return error == ERROR_FILE_NOT_FOUND ? 0 : error;
    }
    kept += L'\0';
    return RegSetValueExW(key.key, kPendingRenames, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                          static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
}

extern "C" TEV_API uint32_t TEVCancelAtRestart(const wchar_t* path, const wchar_t* newPath)
{
    if (path == nullptr || path[0] == L'\0')
        return ERROR_INVALID_PARAMETER;
    return CancelRestartOperation(path, newPath == nullptr ? std::wstring() : std::wstring(newPath));
}

extern "C" TEV_API int32_t TEVIsScheduledAtRestart(const wchar_t* path, const wchar_t* newPath)
{
    if (path == nullptr || path[0] == L'\0')
        return 0;
    const std::wstring wanted = newPath == nullptr ? std::wstring() : std::wstring(newPath);
    std::vector<RestartOperation> operations;
    DWORD error = 0;
    if (!ReadRestartOperations(operations, error))
        return 0;
    for (const RestartOperation& operation : operations)
        if (SamePath(operation.path, path) && SamePath(operation.newPath, wanted))
            return 1;
    return 0;
}

extern "C" TEV_API uint32_t TEVReplacementAtRestart(const wchar_t* newPath, wchar_t* path, uint32_t capacity)
{
    if (newPath == nullptr || newPath[0] == L'\0')
        return 0;
    std::vector<RestartOperation> operations;
    DWORD error = 0;
    if (!ReadRestartOperations(operations, error))
        return 0;
    for (const RestartOperation& operation : operations) {
        if (operation.newPath.empty() || !SamePath(operation.newPath, newPath))
            continue;
        const auto length = static_cast<uint32_t>(operation.path.size());
        if (path != nullptr && capacity > length) {
            operation.path.copy(path, length);
            path[length] = L'\0';
        }
        return length;
    }
    return 0;
}
