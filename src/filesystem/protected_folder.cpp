#include "filesystem/protected_folder.h"

#include "filesystem/file_operations.h"
#include "filesystem/permissions.h"
#include "filesystem/volume.h"
#include "logging/message_codes.h"
#include "logging/messages.h"
#include "tev/api.h"
#include "tev/handles.h"
#include "tev/protected_folder.h"

#include <aclapi.h>

#include <vector>

namespace {

constexpr DWORD kInheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
// A parent that another operation removed while empty is made again; as in
// EnsureFolder, Wine reports that moment as either code.
constexpr int kAttempts = 100;

// Who this process is, and the descriptor it gives its folders. Neither
// changes while the process lives.
class ProcessTrust {
public:
    static const ProcessTrust& Get()
    {
        static const ProcessTrust trust;
        return trust;
    }

    bool Trusts(PSID owner) const
    {
        if (owner == nullptr || !IsValidSid(owner))
            return false;
        for (const std::vector<BYTE>* sid : {&system, &administrators})
            if (!sid->empty() && EqualSid(owner, const_cast<BYTE*>(sid->data())))
                return true;
        return trustsUser && !user.empty() && EqualSid(owner, const_cast<BYTE*>(user.data()));
    }

    PSID Owner() const { return const_cast<BYTE*>((elevated || user.empty() ? administrators : user).data()); }
    PACL Acl() const { return reinterpret_cast<PACL>(const_cast<BYTE*>(acl.data())); }
    bool Usable() const { return !acl.empty(); }
    SECURITY_DESCRIPTOR* Descriptor() const { return &descriptor; }

private:
    ProcessTrust() : system(WellKnownSid(WinLocalSystemSid)), administrators(WellKnownSid(WinBuiltinAdministratorsSid))
    {
        HANDLE rawToken = nullptr;
        if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &rawToken)) {
            const tev::FileHandle token(rawToken);
            TOKEN_ELEVATION elevation{};
            DWORD size = 0;
            elevated = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)
                && elevation.TokenIsElevated != 0;
            user = TokenUserSid(token.get());
        }
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const bool wine = ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
        trustsUser = !elevated || wine;
        if (system.empty() || administrators.empty())
            return;

        std::vector<const std::vector<BYTE>*> granted{&system, &administrators};
        if (!elevated && !user.empty())
            granted.push_back(&user);
        DWORD size = sizeof(ACL);
        for (const std::vector<BYTE>* sid : granted)
            size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid->size());
        acl.assign(size, 0);
        PACL list = reinterpret_cast<PACL>(acl.data());
        bool built = InitializeAcl(list, size, ACL_REVISION) != FALSE;
        for (const std::vector<BYTE>* sid : granted)
            built = built
                && AddAccessAllowedAceEx(list, ACL_REVISION, kInheritedByAll, FILE_ALL_ACCESS,
                                         const_cast<BYTE*>(sid->data()));
        built = built && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
            && SetSecurityDescriptorOwner(&descriptor, Owner(), FALSE)
            && SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)
            && SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        if (!built)
            acl.clear();
    }

    std::vector<BYTE> system;
    std::vector<BYTE> administrators;
    std::vector<BYTE> user;
    bool elevated = false;
    bool trustsUser = false;
    std::vector<BYTE> acl;
    // CreateDirectoryW takes it as not const.
    mutable SECURITY_DESCRIPTOR descriptor{};
};

// What the folder's descriptor lets happen: every allowing entry is for a
// trusted account and nothing is inherited from above.
bool IsAsProtectedAsMade(PSECURITY_DESCRIPTOR descriptor, PACL acl, const ProcessTrust& trust)
{
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(descriptor, &control, &revision) || (control & SE_DACL_PROTECTED) == 0)
        return false;
    // No list at all lets everyone do everything.
    if (acl == nullptr)
        return false;
    for (DWORD index = 0; index < acl->AceCount; ++index) {
        void* raw = nullptr;
        if (!GetAce(acl, index, &raw))
            return false;
        const auto* header = static_cast<const ACE_HEADER*>(raw);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE)
            return false;
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        if (!trust.Trusts(reinterpret_cast<PSID>(&allowed->SidStart)))
            return false;
    }
    return true;
}

DWORD JudgeExistingFolder(const std::wstring& path, const ProcessTrust& trust)
{
    // The folder itself, never what a link there leads to. Wine opens what
    // a link leads to whatever the flags say, but names the link for what
    // it is.
    const DWORD named = GetFileAttributesW(path.c_str());
    if (named == INVALID_FILE_ATTRIBUTES)
        return GetLastError();
    if ((named & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return kFolderIsLink;
    if ((named & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return ERROR_ALREADY_EXISTS;
    constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    tev::FileHandle folder = tev::OwnFileHandle(CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER
                                                                | FILE_READ_ATTRIBUTES,
                                                            kShareAll, nullptr, OPEN_EXISTING, kOpenItself, nullptr));
    const bool mayMend = static_cast<bool>(folder);
    // Why it may not be mended, should it need it: a held folder is no denial.
    const DWORD mendRefused = mayMend ? 0 : GetLastError();
    if (!folder)
        folder = tev::OwnFileHandle(CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                                OPEN_EXISTING, kOpenItself, nullptr));
    if (!folder)
        return GetLastError();
    FILE_BASIC_INFO basic{};
    if (!GetFileInformationByHandleEx(folder.get(), FileBasicInfo, &basic, sizeof basic))
        return GetLastError();
    if ((basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return kFolderIsLink;
    if ((basic.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return ERROR_ALREADY_EXISTS;

    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    const DWORD read = GetSecurityInfo(folder.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION
                                           | DACL_SECURITY_INFORMATION,
                                       &owner, nullptr, &acl, nullptr, &rawDescriptor);
    const tev::LocalMemory<void> descriptor(rawDescriptor);
    if (read != ERROR_SUCCESS)
        return read;
    if (!trust.Trusts(owner))
        return kFolderOwnerNotTrusted;
    if (IsAsProtectedAsMade(descriptor.get(), acl, trust))
        return 0;
    if (!mayMend)
        return mendRefused;
    // On the folder alone: SetSecurityInfo would also rewrite the lists of
    // everything below it (every backup in a backup folder), and under Wine
    // it changes nothing at all. What lies below is judged when it is used.
    if (!SetKernelObjectSecurity(folder.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                 trust.Descriptor()))
        return GetLastError();
    return 0;
}

bool SameFolderText(const std::wstring& a, const std::wstring& b)
{
    return SamePath(a, b);
}

// `path` below `top`: the part of `path` up to the separator after `top`.
bool LiesBelow(const std::wstring& path, const std::wstring& top)
{
    if (top.empty() || path.size() <= top.size() || !SameFolderText(path.substr(0, top.size()), top))
        return false;
    return top.back() == L'\\' || path[top.size()] == L'\\';
}

} // namespace

DWORD EnsureProtectedFolder(const std::wstring& path)
{
    const ProcessTrust& trust = ProcessTrust::Get();
    if (!trust.Usable())
        return ERROR_INVALID_SECURITY_DESCR;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, trust.Descriptor(), FALSE};
    if (CreateDirectoryW(path.c_str(), &attributes))
        return 0;
    const DWORD error = GetLastError();
    if (error != ERROR_ALREADY_EXISTS)
        return error;
    return JudgeExistingFolder(path, trust);
}

DWORD EnsureEngineFolder(const FileSystemPath& path, std::wstring& failed)
{
    const std::wstring full = MakeAbsolute(path.GetPath());
    failed = full;
    std::wstring top;
    std::wstring common;
    if (AbsolutePathFromTokens(L"[VeltoCommon]", common) && !common.empty())
        common = MakeAbsolute(common);
    if (LiesBelow(full, common)) {
        top = common;
    } else {
        try {
            if (!FileSystemVolume(full).GetRoot(top))
                return ERROR_BAD_PATHNAME;
        } catch (...) {
            return ERROR_BAD_PATHNAME;
        }
    }
    std::vector<std::wstring> levels;
    for (std::wstring level = full; LiesBelow(level, top);) {
        levels.insert(levels.begin(), level);
        const size_t cut = level.rfind(L'\\');
        if (cut == std::wstring::npos)
            break;
        level.resize(cut);
    }
    DWORD error = 0;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        failed = top;
        if (!EnsureFolder(FileSystemPath(top)))
            return GetLastError();
        error = 0;
        for (const std::wstring& level : levels) {
            failed = level;
            if ((error = EnsureProtectedFolder(level)) != 0)
                break;
        }
        if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND)
            return error;
    }
    return error;
}

bool MakeEngineFolder(const FileSystemPath& path, LogAppender* logger)
{
    std::wstring failed;
    const DWORD error = EnsureEngineFolder(path, failed);
    if (error == 0)
        return true;
    if (logger == nullptr)
        return false;
    if (error == kFolderOwnerNotTrusted) {
        logger->LogCodeFormatWide(level::kFatal, code::DF072, text::kFolderNotTrusted, failed.c_str());
    } else {
        SetLastError(error);
        logger->LogCodeFormatWide(level::kHandled, code::DF016, text::kFolderNotProtected, failed.c_str(),
                                  GetLastErrorText().c_str());
    }
    return false;
}

SECURITY_DESCRIPTOR* ProtectedDescriptor()
{
    const ProcessTrust& trust = ProcessTrust::Get();
    return trust.Usable() ? trust.Descriptor() : nullptr;
}

bool IsOwnedByTrustedOwner(const std::wstring& path, DWORD* unread)
{
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    const DWORD read = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                                             nullptr, nullptr, &rawDescriptor);
    const tev::LocalMemory<void> descriptor(rawDescriptor);
    if (unread != nullptr)
        *unread = read;
    return read == ERROR_SUCCESS && ProcessTrust::Get().Trusts(owner);
}

extern "C" TEV_API uint32_t TEVEnsureProtectedFolder(const wchar_t* path)
{
    if (path == nullptr || path[0] == L'\0')
        return ERROR_INVALID_PARAMETER;
    return EnsureProtectedFolder(path);
}
