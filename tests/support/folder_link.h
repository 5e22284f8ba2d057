#pragma once

// Links and drive letters planted by tests, as an attacker would plant them.

#include "support/temp_folder.h"

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

// Polls every 50 ms, for five seconds unless told otherwise.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(50)) {
        if (condition())
            return true;
        Sleep(50);
    }
    return condition();
}

// Under Wine the Windows side cannot make symbolic links or drive letters,
// but a Unix symbolic link inside the prefix shows as either. Unix programs
// started from Wine run detached, so callers wait for their effect.
class WineUnixSide {
public:
    WineUnixSide()
    {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        if (kernel != nullptr)
            unixName = reinterpret_cast<UnixNameFunction>(
                reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")));
    }

    bool Available() const { return unixName != nullptr; }

    // Empty when the path has no Unix name.
    std::string UnixName(const std::wstring& path) const
    {
        if (unixName == nullptr)
            return {};
        char* name = unixName(path.c_str());
        if (name == nullptr)
            return {};
        std::string result = name;
        HeapFree(GetProcessHeap(), 0, name);
        return result;
    }

    // The folder of the prefix whose entries are the drive letters.
    std::string DriveFolder() const
    {
        std::string drive = UnixName(L"C:\\");
        while (!drive.empty() && drive.back() == '/')
            drive.pop_back();
        const size_t slash = drive.rfind('/');
        return slash == std::string::npos ? std::string() : drive.substr(0, slash + 1);
    }

    bool Run(const std::wstring& program, const std::vector<std::string>& arguments) const
    {
        std::wstring commandLine = program;
        for (const std::string& argument : arguments)
            commandLine += L" \"" + std::wstring(argument.begin(), argument.end()) + L"\"";
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process = {};
        if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process))
            return false;
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return true;
    }

    bool SymbolicLink(const std::string& target, const std::string& link) const
    {
        // -T: fail rather than put the link inside an existing folder of that name.
        return Run(L"Z:\\bin\\ln", {"-sT", target, link});
    }

    bool Remove(const std::string& link) const { return Run(L"Z:\\bin\\rm", {"-f", link}); }

private:
    using UnixNameFunction = char*(CDECL*)(LPCWSTR);
    UnixNameFunction unixName = nullptr;
};

inline bool IsFolderLink(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    constexpr DWORD link = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & link) == link;
}

// A symbolic link to a folder, removed again when the test ends.
class FolderLink {
public:
    FolderLink(const std::wstring& link, const std::wstring& target) : link(link)
    {
        if (CreateSymbolicLinkW(link.c_str(), target.c_str(),
                                SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)
            && IsFolderLink(link)) {
            made = true;
            return;
        }
        if (!wine.Available())
            return;
        unixLink = wine.UnixName(link);
        if (!unixLink.empty() && wine.SymbolicLink(wine.UnixName(target), unixLink))
            made = WaitUntil([&] { return IsFolderLink(link); });
    }

    ~FolderLink()
    {
        if (!made && unixLink.empty())
            return;
        // Wine's RemoveDirectoryW would act on the target, not on the link.
        if (!unixLink.empty()) {
            wine.Remove(unixLink);
            WaitUntil([&] { return !FileExists(link); });
        } else {
            RemoveDirectoryW(link.c_str());
        }
    }

    FolderLink(const FolderLink&) = delete;
    FolderLink& operator=(const FolderLink&) = delete;

    bool Made() const { return made; }
    bool IsUnixLink() const { return !unixLink.empty(); }

private:
    WineUnixSide wine;
    std::wstring link;
    std::string unixLink;
    bool made = false;
};

// A drive letter of its own for a folder of the test, so that the root of a
// volume can be written to without touching anything that exists.
class MappedDrive {
public:
    explicit MappedDrive(const std::wstring& target)
    {
        // Test processes of this prefix map one drive at a time, so that none
        // sees another's letter before it is fully made or removed.
        mutex = CreateMutexW(nullptr, FALSE, L"Local\\tev-filesystem-test-drive");
        if (mutex == nullptr)
            return;
        const DWORD wait = WaitForSingleObject(mutex, 120000);
        if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
            return;
        owned = true;
        const std::wstring marker = L"tev-drive-" + std::to_wstring(GetCurrentProcessId());
        WriteTextFile(target + L"\\" + marker, "marker");
        for (wchar_t letter = L'Y'; letter >= L'M'; --letter) {
            const std::wstring candidate{letter, L':'};
            if (GetFileAttributesW((candidate + L"\\").c_str()) != INVALID_FILE_ATTRIBUTES)
                continue;
            const std::wstring markerPath = candidate + L"\\" + marker;
            const auto visible = [&] { return GetFileAttributesW(markerPath.c_str()) != INVALID_FILE_ATTRIBUTES; };
            if (DefineDosDeviceW(0, candidate.c_str(), target.c_str())) {
                if (visible()) {
                    drive = candidate;
                    return;
                }
                DefineDosDeviceW(DDD_REMOVE_DEFINITION | DDD_EXACT_MATCH_ON_REMOVE, candidate.c_str(), target.c_str());
            }
            if (!wine.Available())
                continue;
            const std::string folder = wine.DriveFolder();
            if (folder.empty())
                return;
            const std::string link = folder + char(letter - L'A' + 'a') + ":";
            // ln refuses a letter another process took meanwhile.
            if (wine.SymbolicLink(wine.UnixName(target), link) && WaitUntil(visible)) {
                drive = candidate;
                unixLink = link;
                markerOnDrive = markerPath;
                return;
            }
        }
    }

    ~MappedDrive()
    {
        if (!drive.empty() && unixLink.empty()) {
            DefineDosDeviceW(DDD_REMOVE_DEFINITION, drive.c_str(), nullptr);
        } else if (!drive.empty()) {
            wine.Remove(unixLink);
            WaitUntil([&] { return GetFileAttributesW(markerOnDrive.c_str()) == INVALID_FILE_ATTRIBUTES; });
        }
        if (owned)
            ReleaseMutex(mutex);
        if (mutex != nullptr)
            CloseHandle(mutex);
    }

    MappedDrive(const MappedDrive&) = delete;
    MappedDrive& operator=(const MappedDrive&) = delete;

    // "X:", or empty when no letter could be mapped.
    const std::wstring& Drive() const { return drive; }

private:
    WineUnixSide wine;
    HANDLE mutex = nullptr;
    bool owned = false;
    std::wstring drive;
    std::string unixLink;
    std::wstring markerOnDrive;
};

