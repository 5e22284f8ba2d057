/*
 * Checks what GrantAccess and AcquirePermission answer for bad and good input, and whether a
 * folder's access list really changes. The helpers read and edit that list directly through the
 * Windows security API, so the result is not judged by the code under test. The main test denies
 * the Administrators group write access, calls AcquirePermission and then reads the list again.
 * The fixture supplies a temporary folder and the group's SID, and stops a test if the SID could
 * not be made.
 */
#include "filesystem/permissions.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <aclapi.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Deleter for blocks the security API allocates and leaves to the caller to free with LocalFree. A
// unique_ptr does not call it for null, so the result pointer of a failed call can be wrapped as
// well.
struct LocalMemoryFree {
    void operator()(void* memory) const { LocalFree(memory); }
};

// Holds the SID in its own buffer, so the pointer from Get is valid only while this object lives.
// The constructor has no return value, so it leaves its success in created for the fixture to
// check.
struct AdministratorsSid {
    AdministratorsSid()
    {
        DWORD size = sizeof(buffer);
        created = CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, buffer, &size) != FALSE;
    }
    PSID Get() { return buffer; }

    // A plain byte array may start at any address, but a SID contains 32-bit values and needs
    // their alignment.
    alignas(SID) BYTE buffer[SECURITY_MAX_SID_SIZE] = {};
    bool created = false;
};

// Copies the fields the tests look at, because the entries themselves lie in a descriptor that is
// freed when AdministratorEntries returns.
struct AceView {
    BYTE type;
    BYTE flags;
    ACCESS_MASK mask;
};

// The entries of `path`'s access list that name the Administrators group.
std::vector<AceView> AdministratorEntries(const std::wstring& path, PSID administrators)
{
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    std::vector<AceView> entries;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &acl, nullptr,
                              &rawDescriptor) != ERROR_SUCCESS)
        return entries;
    // The list points into this block and has no allocation of its own, so the descriptor has to
    // outlive the loop and is the only thing to free.
    const std::unique_ptr<void, LocalMemoryFree> descriptor(rawDescriptor);
    // A null list is a valid answer on Windows and stands for unrestricted access; like a failed
    // read, it gives no entries.
    for (DWORD index = 0; acl != nullptr && index < acl->AceCount; ++index) {
        void* ace = nullptr;
        if (!GetAce(acl, index, &ace))
            continue;
        const auto* header = static_cast<const ACE_HEADER*>(ace);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE)
            continue;
        // Allowed and denied entries share one layout.
        auto* entry = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // SidStart is only the first 32 bits of the SID, which runs on past the end of the struct,
        // so its address is what counts.
        if (EqualSid(&entry->SidStart, administrators))
            entries.push_back({header->AceType, header->AceFlags, entry->Mask});
    }
    return entries;
}

// Adds a denial to the list the path already has and answers a Windows error code. The old list
// must stay alive until SetEntriesInAclW has merged it into the new one, which is a separate
// allocation.
DWORD DenyWriteTo(const std::wstring& path, PSID trustee)
{
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    DWORD result = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                         &acl, nullptr, &rawDescriptor);
    const std::unique_ptr<void, LocalMemoryFree> descriptor(rawDescriptor);
    if (result != ERROR_SUCCESS)
        return result;
    EXPLICIT_ACCESS_W deny = {};
    deny.grfAccessPermissions = FILE_GENERIC_WRITE;
    deny.grfAccessMode = DENY_ACCESS;
    deny.grfInheritance = NO_INHERITANCE;
    deny.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    deny.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field carries a SID pointer and not a name, hence the cast.
    deny.Trustee.ptstrName = static_cast<LPWSTR>(trustee);
    PACL rawNewAcl = nullptr;
    result = SetEntriesInAclW(1, &deny, acl, &rawNewAcl);
    const std::unique_ptr<ACL, LocalMemoryFree> newAcl(rawNewAcl);
    if (result != ERROR_SUCCESS)
        return result;
    return SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                 nullptr, newAcl.get(), nullptr);
}

// FILE_ALL_ACCESS consists of many bits, so the mask must contain all of them; testing for nonzero
// would accept mere read access.
bool IsFullControl(ACCESS_MASK mask)
{
    // The system may keep GENERIC_ALL or store it mapped to the file rights.
    return (mask & GENERIC_ALL) != 0 || (mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
}

class PermissionTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(administrators.created); }

    TempFolder folder;
    AdministratorsSid administrators;
};

TEST_F(PermissionTest, GrantAccessWithoutNameOrSidAnswersInvalidParameter)
{
    const std::wstring target = folder / L"target";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));

    uint32_t error = 0;
    EXPECT_FALSE(GrantAccess(nullptr, administrators.Get(), error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
    // Cleared, so that the second check cannot pass on the value the first call left.
    error = 0;
    EXPECT_FALSE(GrantAccess(target.c_str(), nullptr, error));
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST_F(PermissionTest, MissingPathAnswersTheErrorOfReadingTheList)
{
    const std::wstring missing = folder / L"missing";
    uint32_t error = 0;
    EXPECT_FALSE(GrantAccess(missing.c_str(), administrators.Get(), error));
    // The parent folder exists and only the last component is missing, which Windows reports as
    // file not found and not as path not found.
    EXPECT_EQ(error, static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(AcquirePermission(missing.c_str()));
}

TEST_F(PermissionTest, GrantAccessOnAnExistingFileSucceedsWithErrorZero)
{
    const std::wstring file = folder / L"file.txt";
    WriteTextFile(file, "x");
    // Starting from a nonzero value shows that success writes 0 and does not just leave the
    // variable alone.
    uint32_t error = 12345;
    EXPECT_TRUE(GrantAccess(file.c_str(), administrators.Get(), error));
    EXPECT_EQ(error, 0u);
    EXPECT_TRUE(AcquirePermission(file.c_str()));
}

TEST_F(PermissionTest, AcquirePermissionReplacesADenialByInheritableFullControl)
{
    const std::wstring target = folder / L"target";
    ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
    ASSERT_EQ(DenyWriteTo(target, administrators.Get()), static_cast<DWORD>(ERROR_SUCCESS));
    // The call above can succeed without a denial being stored, so the list is read back. With no
    // denial there is nothing to replace, and the test is skipped.
    bool denied = false;
    for (const AceView& entry : AdministratorEntries(target, administrators.Get()))
        denied = denied || entry.type == ACCESS_DENIED_ACE_TYPE;
    if (!denied)
        GTEST_SKIP() << "Wine keeps no access list on files here; it maps one to Unix mode bits";

    ASSERT_TRUE(AcquirePermission(target.c_str()));

    // Full control may be split into one entry for the folder and an inherit-only one for its
    // contents, so the two findings are gathered separately over all entries.
    bool effective = false;
    bool inheritable = false;
    for (const AceView& entry : AdministratorEntries(target, administrators.Get())) {
        EXPECT_NE(entry.type, ACCESS_DENIED_ACE_TYPE) << "the denial is still there";
        // Inherited entries come from the parent folder and would prove nothing about
        // AcquirePermission.
        if (entry.type != ACCESS_ALLOWED_ACE_TYPE || !IsFullControl(entry.mask) || (entry.flags & INHERITED_ACE) != 0)
            continue;
        effective = effective || (entry.flags & INHERIT_ONLY_ACE) == 0;
        // Both flags are required: one passes the entry on to files, the other to sub-folders.
        inheritable = inheritable
            || (entry.flags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) == (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
    }
    EXPECT_TRUE(effective) << "no full control for the folder itself";
    EXPECT_TRUE(inheritable) << "no full control for sub-folders and files";
}

} // namespace
