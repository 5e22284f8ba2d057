/*
 * Describes a file or folder by size, last write time, file index, number of entries and, on
 * request, a SHA-256, so that a backup can be compared later with what was moved.
 * ReadMovedIdentity queries the item itself through one handle, then walks a folder by path,
 * adding up sizes and feeding names and bytes to the hash on the way. The result travels through
 * the journal as five text fields. BackupChangeSinceMoved parses them, reads the backup anew, with
 * a hash only if one was recorded, and names the first difference.
 */
#include "journal/moved_identity.h"

#include "tev/handles.h"

#include <windows.h>
#include <bcrypt.h>
#include <winternl.h>

#include <algorithm>
#include <cwchar>
#include <cwctype>
#include <memory>

namespace {

// CreateFileW opens a folder only with the backup flag; the reparse flag opens a link itself
// instead of its target.
constexpr DWORD kOpenItself = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr size_t kFieldCount = 5;

uint64_t Ticks(const FILETIME& time)
{
    return (static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool IsFolder(DWORD attributes)
{
    // A junction or folder link carries both attributes and is no folder here, so DescribeTree
    // never descends through one.
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

struct AlgorithmClose {
    void operator()(BCRYPT_ALG_HANDLE algorithm) const { BCryptCloseAlgorithmProvider(algorithm, 0); }
};
struct HashClose {
    void operator()(BCRYPT_HASH_HANDLE hash) const { BCryptDestroyHash(hash); }
};

// A provider or hash that cannot be made leaves `hash` null, which Add and Finish report as
// failure. `algorithm` is declared first so that the hash object is destroyed before its provider
// is closed.
class Sha256 {
public:
    Sha256()
    {
        BCRYPT_ALG_HANDLE rawAlgorithm = nullptr;
        if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&rawAlgorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0)))
            return;
        algorithm.reset(rawAlgorithm);
        BCRYPT_HASH_HANDLE rawHash = nullptr;
        if (BCRYPT_SUCCESS(BCryptCreateHash(algorithm.get(), &rawHash, nullptr, 0, nullptr, 0, 0)))
            hash.reset(rawHash);
    }

    bool Add(const void* data, size_t size)
    {
        return hash && BCRYPT_SUCCESS(BCryptHashData(hash.get(), static_cast<PUCHAR>(const_cast<void*>(data)),
                                                     static_cast<ULONG>(size), 0));
    }
    // Hashes the terminating null too, which marks where a text ends: "ab" then "c" differs from
    // "a" then "bc".
    bool Add(const std::wstring& text) { return Add(text.c_str(), (text.size() + 1) * sizeof(wchar_t)); }

    std::wstring Finish()
    {
        // The 32 bytes become 64 lower-case digits, high half first: 0x3F gives "3f". An empty
        // text means failure. The hash object takes no more data after this.
        unsigned char digest[32];
        if (!hash || !BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), digest, sizeof digest, 0)))
            return {};
        static constexpr wchar_t kDigits[] = L"0123456789abcdef";
        std::wstring text;
        for (const unsigned char byte : digest) {
            text += kDigits[byte >> 4];
            text += kDigits[byte & 0xF];
        }
        return text;
    }

private:
    std::unique_ptr<void, AlgorithmClose> algorithm;
    std::unique_ptr<void, HashClose> hash;
};

bool HashFileBytes(const std::wstring& path, Sha256& hash)
{
    const tev::FileHandle file = tev::OwnFileHandle(
        CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!file)
        return false;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return false;
        // A successful read of no bytes is the end of the file.
        if (read == 0)
            return true;
        if (!hash.Add(buffer.data(), read))
            return false;
    }
}

// Everything below `folder`, names in a fixed order so that the hash does
// not depend on the order in which a file system lists them.
bool DescribeTree(const std::wstring& folder, const std::wstring& relative, MovedIdentity& identity, Sha256* hash)
{
    std::vector<WIN32_FIND_DATAW> entries;
    WIN32_FIND_DATAW data;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (!find)
        return false;
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0)
            entries.push_back(data);
    } while (FindNextFileW(find.get(), &data));
    std::sort(entries.begin(), entries.end(), [](const WIN32_FIND_DATAW& a, const WIN32_FIND_DATAW& b) {
        return CompareStringOrdinal(a.cFileName, -1, b.cFileName, -1, FALSE) == CSTR_LESS_THAN;
    });
    for (const WIN32_FIND_DATAW& entry : entries) {
        const std::wstring path = folder + L"\\" + entry.cFileName;
        // Names are hashed relative to the top folder, as in "sub\a.txt", so the original and its
        // backup give the same hash although their full paths differ.
        const std::wstring name = relative + entry.cFileName;
        ++identity.entries;
        identity.written = std::max(identity.written, Ticks(entry.ftLastWriteTime));
        if (IsFolder(entry.dwFileAttributes)) {
            // The word before the name keeps a folder and a file of the same name apart. The
            // folder's own entry is hashed before what it holds.
            if ((hash != nullptr && !hash->Add(L"folder " + name)) || !DescribeTree(path, name + L"\\", identity, hash))
                return false;
            continue;
        }
        // Two 32-bit halves make the size: high 1 and low 5 give 4294967301.
        const uint64_t size = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
        identity.size += size;
        // A link adds its name and size but not the bytes of its target.
        if (hash != nullptr && (!hash->Add(L"file " + name) || !hash->Add(&size, sizeof size)
                                || ((entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0
                                    && !HashFileBytes(path, *hash))))
            return false;
    }
    return true;
}

// The file's index on its volume. GetFileInformationByHandle and FileIdInfo
// also ask for the volume's serial number, which under Wine costs more than
// the move itself; the index alone is one query.
bool ReadIndex(HANDLE item, uint64_t& index)
{
    struct InternalInformation {
        LARGE_INTEGER indexNumber;
    } information{};
    constexpr auto kFileInternalInformation = static_cast<FILE_INFORMATION_CLASS>(6);
    IO_STATUS_BLOCK status{};
    if (!NT_SUCCESS(NtQueryInformationFile(item, &status, &information, sizeof information, kFileInternalInformation)))
        return false;
    index = static_cast<uint64_t>(information.indexNumber.QuadPart);
    return true;
}

bool ReadNumber(const std::wstring& text, uint64_t& number)
{
    const auto digit = [](wchar_t c) { return std::iswdigit(c) != 0; };
    // Only digits pass, since wcstoull would also accept blanks and a sign. The largest 64-bit
    // number, 18446744073709551615, has 20 digits.
    if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), digit))
        return false;
    number = std::wcstoull(text.c_str(), nullptr, 10);
    return true;
}

} // namespace

bool ReadMovedIdentity(const std::wstring& path, bool withHash, MovedIdentity& identity, HANDLE opened)
{
    identity = {};
    // Closes only a handle opened here; one passed in as `opened` stays the caller's to close.
    tev::FileHandle own;
    if (opened == nullptr) {
        own = tev::OwnFileHandle(
            CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, kOpenItself, nullptr));
        opened = own.get();
    }
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (opened == nullptr || !GetFileInformationByHandleEx(opened, FileBasicInfo, &basic, sizeof basic)
        || !GetFileInformationByHandleEx(opened, FileStandardInfo, &standard, sizeof standard)
        || !ReadIndex(opened, identity.id))
        return false;
    // For a folder this is the starting value, which DescribeTree raises to the newest time found
    // below.
    identity.written = static_cast<uint64_t>(basic.LastWriteTime.QuadPart);
    std::unique_ptr<Sha256> hash = withHash ? std::make_unique<Sha256>() : nullptr;
    if (IsFolder(basic.FileAttributes)) {
        if (!DescribeTree(path, L"", identity, hash.get()))
            return false;
    } else {
        identity.size = static_cast<uint64_t>(standard.EndOfFile.QuadPart);
        if (hash && (basic.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 && !HashFileBytes(path, *hash))
            return false;
    }
    // Even an empty file or folder has a SHA-256, so an empty text can only be a failure. It must
    // not be returned as success, because an empty hash in a journal entry means that none was
    // taken.
    if (hash && (identity.hash = hash->Finish()).empty())
        return false;
    return true;
}

std::wstring VolumeRootOf(const std::wstring& path)
{
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(path.c_str(), root, MAX_PATH + 1))
        return {};
    return root;
}

bool VolumeKeepsAccessLists(const std::wstring& root)
{
    DWORD flags = 0;
    // A volume that cannot be asked gets the same answer as one without access lists.
    return GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0)
        && (flags & FILE_PERSISTENT_ACLS) != 0;
}

std::vector<std::wstring> MovedIdentityFields(const MovedIdentity& identity)
{
    // MovedIdentityFromFields reads by position, so the order here and there, and kFieldCount,
    // must change together.
    return {std::to_wstring(identity.size), std::to_wstring(identity.written), std::to_wstring(identity.id),
            std::to_wstring(identity.entries), identity.hash};
}

bool MovedIdentityFromFields(const std::vector<std::wstring>& fields, size_t first, MovedIdentity& identity)
{
    // The count must match exactly: with `first` 2, a "moved" entry has seven fields.
    if (fields.size() != first + kFieldCount)
        return false;
    identity.hash = fields[first + 4];
    return ReadNumber(fields[first], identity.size) && ReadNumber(fields[first + 1], identity.written)
        && ReadNumber(fields[first + 2], identity.id) && ReadNumber(fields[first + 3], identity.entries);
}

std::wstring BackupChangeSinceMoved(const std::vector<std::wstring>& movedFields)
{
    if (movedFields.size() <= 2)
        return {};
    MovedIdentity recorded;
    if (!MovedIdentityFromFields(movedFields, 2, recorded))
        return L"its journal entry is damaged";
    MovedIdentity now;
    // Without a recorded hash none is computed now, which saves reading the content; both texts
    // are then empty and the last comparison passes.
    if (!ReadMovedIdentity(movedFields[1], !recorded.hash.empty(), now))
        return L"it cannot be read";
    // A rename within a volume keeps the index, so a different one means another item under the
    // same name. It is compared first because the differences after it would then say little.
    if (now.id != recorded.id)
        return L"another file or folder has its name";
    if (now.size != recorded.size)
        return L"its size changed";
    if (now.written != recorded.written)
        return L"it was written to";
    if (now.entries != recorded.entries)
        return L"what it holds changed";
    if (now.hash != recorded.hash)
        return L"its content changed";
    return {};
}
