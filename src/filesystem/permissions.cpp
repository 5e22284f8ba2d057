#include "filesystem/permissions.h"

#include "tev/handles.h"

#include <aclapi.h>

#include <memory>

bool AcquirePermission(const wchar_t* path)
{
    alignas(SID) BYTE administrators[SECURITY_MAX_SID_SIZE] = {};
    // In: the room in the buffer; out: the length of the SID.
    DWORD size = sizeof(administrators);
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size))
        return false;
    uint32_t error = 0;
    GrantAccess(path, administrators, error);
    return error == 0;
}

bool GrantAccess(const wchar_t* objectName, PSID sid, uint32_t& errorCode)
{
    errorCode = ERROR_SUCCESS;
    if (objectName == nullptr || sid == nullptr) {
        errorCode = ERROR_INVALID_PARAMETER;
        return false;
    }

    PACL currentAcl = nullptr;  // points into the descriptor
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    errorCode = GetNamedSecurityInfoW(objectName, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &currentAcl, nullptr, &rawDescriptor);
    // Owns the descriptor to the end of the function, because currentAcl points into it and is
    // still read by the merge below.
    const tev::LocalMemory<void> descriptor(rawDescriptor);
    if (errorCode != ERROR_SUCCESS)
        return false;

    // SET_ACCESS drops every entry the list held for the trustee, denials
    // included, and puts this one allowing entry in their place.
    EXPLICIT_ACCESS_W access = {};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = SET_ACCESS;
    access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    access.Trustee.pMultipleTrustee = nullptr;
    access.Trustee.MultipleTrusteeOperation = NO_MULTIPLE_TRUSTEE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field is read as a pointer to a SID, not as a name.
    access.Trustee.ptstrName = static_cast<LPWSTR>(sid);

    PACL rawNewAcl = nullptr;
    errorCode = SetEntriesInAclW(1, &access, currentAcl, &rawNewAcl);
    const tev::LocalMemory<ACL> newAcl(rawNewAcl);
    if (errorCode != ERROR_SUCCESS)
        return false;

    // Only the access list is flagged for writing, so owner and group stay as they are despite the
    // null arguments.
    errorCode = SetNamedSecurityInfoW(const_cast<LPWSTR>(objectName), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                      nullptr, nullptr, newAcl.get(), nullptr);
    return errorCode == ERROR_SUCCESS;
}

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

std::vector<BYTE> TokenUserSid(HANDLE token)
{
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size))
        return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    const BYTE* bytes = static_cast<const BYTE*>(sid);
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}
