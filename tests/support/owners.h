#pragma once

// Owners and access lists of files and folders, as tests read them back and
// as an attacker would set them.

#include "support/folder_link.h"

#include "tev/handles.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

inline std::string SidText(PSID sid)
{
    wchar_t* raw = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &raw))
        return "<none>";
    const tev::LocalMemory<wchar_t> text(raw);
    return std::string(raw, raw + wcslen(raw));
}

struct ReadDescriptor {
    DWORD error = ERROR_INVALID_FUNCTION;
    std::string owner;
    bool isProtected = false;
    // The accounts an allowing entry names, in order.
    std::vector<std::string> granted;
    // Those with an allowing entry that may write (or change the list).
    std::vector<std::string> writers;
};

inline ReadDescriptor DescriptorOf(const std::wstring& path)
{
    ReadDescriptor read;
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    read.error = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                       OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr, &acl,
                                       nullptr, &raw);
    const tev::LocalMemory<void> descriptor(raw);
    if (read.error != ERROR_SUCCESS)
        return read;
    read.owner = SidText(owner);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(raw, &control, &revision);
    read.isProtected = (control & SE_DACL_PROTECTED) != 0;
    constexpr DWORD kWriting = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES
        | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD index = 0; acl != nullptr && index < acl->AceCount; ++index) {
        void* ace = nullptr;
        if (!GetAce(acl, index, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        const std::string sid = SidText(reinterpret_cast<PSID>(&allowed->SidStart));
        read.granted.push_back(sid);
        if ((allowed->Mask & kWriting) != 0)
            read.writers.push_back(sid);
    }
    return read;
}

inline constexpr char kSystemSid[] = "S-1-5-18";
inline constexpr char kAdministratorsSid[] = "S-1-5-32-544";

// The accounts granted anything other than SYSTEM, Administrators and the
// owner (the process's own user where Wine shows it as every file's owner).
inline std::vector<std::string> OthersGranted(const std::wstring& path)
{
    const ReadDescriptor read = DescriptorOf(path);
    if (read.error != ERROR_SUCCESS)
        return {"<unreadable: error " + std::to_string(read.error) + ">"};
    std::vector<std::string> others;
    for (const std::string& sid : read.granted)
        if (sid != kSystemSid && sid != kAdministratorsSid && sid != read.owner)
            others.push_back(sid);
    return others;
}

// Grants Everyone write access to `path`, inherited by what lies below: a
// folder that any user may fill.
inline bool GrantEveryoneWrite(const std::wstring& path)
{
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(
            L"D:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)", SDDL_REVISION_1, &raw, nullptr))
        return false;
    const tev::LocalMemory<void> descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted);
    return SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, acl, nullptr) == ERROR_SUCCESS;
}

// Gives `path` an owner that is neither SYSTEM, Administrators nor this
// process's user: the Users group where the system keeps the owner it is
// given; under Wine, which keeps none, another Unix user (whom Wine shows as
// an owner of its own). False when neither can be done here.
inline bool GiveToAnotherOwner(const std::wstring& path)
{
    const std::string before = DescriptorOf(path).owner;
    alignas(SID) BYTE users[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof users;
    if (CreateWellKnownSid(WinBuiltinUsersSid, nullptr, users, &size)
        && SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, users,
                                 nullptr, nullptr, nullptr) == ERROR_SUCCESS
        && DescriptorOf(path).owner != before)
        return true;
    const WineUnixSide wine;
    const std::string unixName = wine.UnixName(path);
    if (!wine.Available() || unixName.empty() || !wine.Run(L"Z:\\bin\\chown", {"65534", unixName}))
        return false;
    return WaitUntil([&] { return DescriptorOf(path).owner != before; });
}

// Whether this system keeps the owner and protection of a descriptor it is
// given (Windows does; Wine keeps neither), tried on a folder made in `scratch`.
inline bool KeepsGivenDescriptors(const std::wstring& scratch)
{
    const std::wstring probe = scratch + L"\\descriptor-probe";
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)",
                                                              SDDL_REVISION_1, &raw, nullptr))
        return false;
    const tev::LocalMemory<void> descriptor(raw);
    SECURITY_ATTRIBUTES attributes{sizeof attributes, raw, FALSE};
    if (!CreateDirectoryW(probe.c_str(), &attributes))
        return false;
    const ReadDescriptor read = DescriptorOf(probe);
    RemoveDirectoryW(probe.c_str());
    return read.owner == kAdministratorsSid && read.isProtected;
}
