/*
 * Replaces a folder's access list with one that gives full control to SYSTEM, the Administrators
 * and, on request, the user of the process token. The two helpers return each SID as a byte
 * buffer, empty when the lookup failed. ProtectCopyFolder turns the buffers into entries, builds
 * one list from them and sets it on the folder in its last call, so an earlier failure leaves the
 * folder as it was.
 */
#include "copy_folder_security.h"

#include "tev/handles.h"

#include <aclapi.h>

#include <vector>

namespace {

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

// The user the process runs as, from its token.
std::vector<BYTE> CurrentUserSid()
{
    HANDLE opened = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened))
        return {};
    const tev::FileHandle token(opened);
    DWORD size = 0;
    // Called without a buffer only to learn the size needed; `size` stays 0 when even that fails.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    // The SID lies inside `buffer`, which ends with this function, so its bytes are copied out.
    return std::vector<BYTE>(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
}

} // namespace

DWORD ProtectCopyFolder(const std::wstring& folder, bool withUser)
{
    std::vector<std::vector<BYTE>> sids{WellKnownSid(WinLocalSystemSid), WellKnownSid(WinBuiltinAdministratorsSid)};
    if (withUser)
        sids.push_back(CurrentUserSid());
    std::vector<EXPLICIT_ACCESS_W> entries;
    for (std::vector<BYTE>& sid : sids) {
        if (sid.empty())
            return ERROR_INVALID_SID;
        EXPLICIT_ACCESS_W entry{};
        entry.grfAccessPermissions = FILE_ALL_ACCESS;
        entry.grfAccessMode = SET_ACCESS;
        entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
        entry.Trustee.TrusteeType = TRUSTEE_IS_UNKNOWN;
        // Holds the SID's address, not a name, as TRUSTEE_IS_SID says. The loop runs by reference
        // because `sids` must keep these bytes in place until the list is built.
        entry.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid.data());
        entries.push_back(entry);
    }
    PACL made = nullptr;
    // With no old list to merge into, the new one holds just these two or three entries.
    const DWORD error = SetEntriesInAclW(static_cast<ULONG>(entries.size()), entries.data(), nullptr, &made);
    if (error != ERROR_SUCCESS)
        return error;
    const tev::LocalMemory<ACL> acl(made);
    // PROTECTED: nothing the parent holds or later gains reaches the copy.
    return SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 acl.get(), nullptr);
}
