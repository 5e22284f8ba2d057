#include "scratch_folder.h"

#include "system_text.h"
#include "tev/handles.h"

#include <windows.h>
#include <shlobj.h>

#include <vector>

namespace {

constexpr DWORD kInheritedByAll = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
constexpr int kNameAttempts = 16;
constexpr int kRemoveAttempts = 20;
constexpr DWORD kRemoveWaitMs = 250;

std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type)
{
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!CreateWellKnownSid(type, nullptr, sid.data(), &size))
        return {};
    sid.resize(size);
    return sid;
}

struct Identity {
    bool elevated = false;
    std::vector<BYTE> user;
};

Identity ProcessIdentity()
{
    Identity identity;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw))
        return identity;
    const tev::FileHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    identity.elevated = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)
        && elevation.TokenIsElevated != 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size > 0 && GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
        const BYTE* start = static_cast<const BYTE*>(sid);
        identity.user.assign(start, start + GetLengthSid(sid));
    }
    return identity;
}

std::wstring ParentFolder(bool elevated)
{
    if (elevated) {
        PWSTR known = nullptr;
        std::wstring folder;
        if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_ProgramData, 0, nullptr, &known)))
            folder = known;
        CoTaskMemFree(known);
        return folder;
    }
    wchar_t temp[MAX_PATH + 1];
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    std::wstring folder = length > 0 && length <= MAX_PATH ? std::wstring(temp, length) : L"";
    while (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    return folder;
}

} // namespace

bool ScratchFolder::Make(const SystemCrypto& crypto, std::wstring& failure)
{
    const Identity identity = ProcessIdentity();
    const std::wstring parent = ParentFolder(identity.elevated);
    if (parent.empty()) {
        failure = identity.elevated ? L"the machine's program data folder is unknown" : L"the temporary folder is unknown";
        return false;
    }
    std::vector<std::vector<BYTE>> granted{WellKnownSid(WinLocalSystemSid), WellKnownSid(WinBuiltinAdministratorsSid)};
    if (!identity.elevated)
        granted.push_back(identity.user);
    DWORD aclSize = sizeof(ACL);
    for (const std::vector<BYTE>& sid : granted) {
        if (sid.empty()) {
            failure = L"cannot name the accounts the folder is for: " + SystemErrorText(GetLastError());
            return false;
        }
        aclSize += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + static_cast<DWORD>(sid.size());
    }
    std::vector<BYTE> aclBytes(aclSize);
    PACL acl = reinterpret_cast<PACL>(aclBytes.data());
    SECURITY_DESCRIPTOR descriptor{};
    bool built = InitializeAcl(acl, aclSize, ACL_REVISION) != FALSE;
    for (std::vector<BYTE>& sid : granted)
        built = built && AddAccessAllowedAceEx(acl, ACL_REVISION, kInheritedByAll, FILE_ALL_ACCESS, sid.data());
    built = built && InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
        && SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE)
        && SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
    if (!built) {
        failure = L"cannot build the folder's access list: " + SystemErrorText(GetLastError());
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};

    // A name nobody can guess ahead, so that nobody can have made it first;
    // one that is there all the same is never used.
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        unsigned char random[8];
        if (!crypto.Random(random, sizeof random)) {
            failure = L"the system's random numbers (bcrypt.dll) are not available";
            return false;
        }
        std::wstring candidate = parent + L"\\tevsetup-";
        for (unsigned char byte : random) {
            candidate += L"0123456789abcdef"[byte >> 4];
            candidate += L"0123456789abcdef"[byte & 15];
        }
        if (CreateDirectoryW(candidate.c_str(), &attributes)) {
            path = candidate;
            return true;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            failure = L"cannot make the folder " + candidate + L": " + SystemErrorText(GetLastError());
            return false;
        }
    }
    failure = L"cannot find a new folder name in " + parent;
    return false;
}

ScratchFolder::~ScratchFolder()
{
    if (path.empty())
        return;
    // A process the setup started may hold a file a moment longer; what is
    // still in use after that goes at the next start of the system (which
    // a process without elevation may not ask for: the user's temporary
    // folder keeps it then).
    for (int attempt = 0; attempt < kRemoveAttempts; ++attempt) {
        if (RemoveTree(path, false))
            return;
        Sleep(kRemoveWaitMs);
    }
    RemoveTree(path, true);
}

bool PrepareExtractFolder(const std::wstring& folder, std::wstring& failure)
{
    if (CreateDirectoryW(folder.c_str(), nullptr))
        return true;
    const DWORD error = GetLastError();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (error != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES
        || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        failure = L"cannot make the folder " + folder + L": "
            + (error == ERROR_ALREADY_EXISTS ? std::wstring(L"a file or a link of that name is there")
                                             : SystemErrorText(error));
        return false;
    }
    WIN32_FIND_DATAW found;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!find) {
        failure = L"cannot read the folder " + folder + L": " + SystemErrorText(GetLastError());
        return false;
    }
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") {
            failure = L"the folder " + folder + L" is not empty";
            return false;
        }
    } while (FindNextFileW(find.get(), &found));
    return true;
}

bool RemoveTree(const std::wstring& folder, bool atRestart)
{
    bool removed = true;
    {
        WIN32_FIND_DATAW found;
        const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &found));
        if (find) {
            do {
                const std::wstring name = found.cFileName;
                if (name == L"." || name == L"..")
                    continue;
                const std::wstring path = folder + L"\\" + name;
                const DWORD attributes = found.dwFileAttributes;
                if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
                    // A link is removed as the entry it is; only a real
                    // folder is walked.
                    const bool gone = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0
                        ? RemoveDirectoryW(path.c_str()) != FALSE
                        : RemoveTree(path, atRestart);
                    removed = removed && gone;
                    continue;
                }
                if ((attributes & FILE_ATTRIBUTE_READONLY) != 0)
                    SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
                if (!DeleteFileW(path.c_str())) {
                    if (atRestart)
                        MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
                    removed = false;
                }
            } while (FindNextFileW(find.get(), &found));
        }
    }
    if (!RemoveDirectoryW(folder.c_str())) {
        if (atRestart)
            MoveFileExW(folder.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
        return false;
    }
    return removed;
}
