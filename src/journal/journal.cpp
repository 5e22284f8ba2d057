#include "journal/journal.h"

#include "common/strings.h"
#include "engine/operation_lock.h"
#include "filesystem/file_operations.h"
#include "filesystem/path.h"
#include "filesystem/protected_folder.h"
#include "journal/moved_identity.h"
#include "properties/folder_tokens.h"
#include "tev/handles.h"

#include <atomic>
#include <cstdio>

namespace journal {

namespace {

std::atomic<Journal*> current{nullptr};

void AppendEscaped(std::string& line, const std::string& text)
{
    for (const char c : text) {
        switch (c) {
        case '\\': line += "\\\\"; break;
        case '\t': line += "\\t"; break;
        case '\n': line += "\\n"; break;
        default: line += c;
        }
    }
}

bool WriteAll(HANDLE file, const std::string& bytes)
{
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == bytes.size();
}

} // namespace

std::string EncodeEntry(const Entry& entry)
{
    std::string line;
    AppendEscaped(line, entry.kind);
    for (const std::wstring& field : entry.fields) {
        line += '\t';
        AppendEscaped(line, WideToUtf8(field));
    }
    line += '\n';
    return line;
}

bool DecodeEntry(const std::string& line, Entry& entry)
{
    std::vector<std::string> parts(1);
    for (size_t at = 0; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '\t') {
            parts.emplace_back();
        } else if (c == '\\') {
            if (++at == line.size())
                return false;
            switch (line[at]) {
            case '\\': parts.back() += '\\'; break;
            case 't': parts.back() += '\t'; break;
            case 'n': parts.back() += '\n'; break;
            default: return false;
            }
        } else if (c == '\n' || c == '\r') {
            return false;
        } else {
            parts.back() += c;
        }
    }
    if (parts[0].empty())
        return false;
    entry.kind = parts[0];
    entry.fields.clear();
    for (size_t i = 1; i < parts.size(); ++i)
        entry.fields.push_back(Utf8ToWide(parts[i]));
    return true;
}

bool ReadJournal(const std::wstring& path, std::vector<Entry>& entries)
{
    entries.clear();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    std::string bytes;
    char buffer[65536];
    DWORD read = 0;
    bool ok = true;
    while ((ok = ReadFile(file, buffer, sizeof buffer, &read, nullptr) != FALSE) && read > 0)
        bytes.append(buffer, read);
    CloseHandle(file);
    if (!ok)
        return false;
    size_t start = 0;
    for (size_t end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        Entry entry;
        // A damaged line names nothing that can be trusted; the ones after
        // it were still written before their changes.
        if (DecodeEntry(bytes.substr(start, end - start), entry))
            entries.push_back(std::move(entry));
    }
    return true;
}

std::wstring JournalFolder(std::wstring* link, std::wstring* untrusted)
{
    std::wstring resolved;
    ResolveFolderToken(L"[VeltoCommon]\\Installers\\journal", resolved, true);
    if (resolved.empty())
        return {};
    // Operations of another lock scope run at the same time as ours: their
    // journals are not ours to recover.
    if (const std::wstring scope = OperationLock::Scope(); !scope.empty())
        resolved += L"\\" + scope;
    const FileSystemPath folder(resolved);
    const std::wstring found = FindLinkToEngineFolder(folder);
    if (!found.empty()) {
        if (link != nullptr)
            *link = found;
        return {};
    }
    std::wstring failed;
    if (const DWORD error = EnsureEngineFolder(folder, failed); error != 0) {
        if (error == kFolderOwnerNotTrusted && untrusted != nullptr)
            *untrusted = failed;
        SetLastError(error);
        return {};
    }
    return resolved;
}

namespace {

std::wstring LowerPath(std::wstring text)
{
    for (wchar_t& c : text)
        c = static_cast<wchar_t>(towlower(c));
    return text;
}

void CollectNamedBackups(const std::wstring& folder, const std::wstring& own, bool descend,
                         std::set<std::wstring>& named)
{
    WIN32_FIND_DATAW data;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &data));
    if (!find)
        return;
    do {
        const std::wstring name = data.cFileName;
        const std::wstring path = folder + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            if (descend && name != L"." && name != L".." && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                CollectNamedBackups(path, own, false, named);
            continue;
        }
        if (name.size() < 8 || LowerPath(name.substr(name.size() - 8)) != L".journal" || LowerPath(path) == LowerPath(own))
            continue;
        std::vector<Entry> entries;
        ReadJournal(path, entries);
        for (const Entry& entry : entries)
            if (entry.kind == kMoved && entry.fields.size() >= 2)
                named.insert(LowerPath(entry.fields[1]));
    } while (FindNextFileW(find.get(), &data));
}

} // namespace

std::set<std::wstring> BackupsNamedByOtherJournals(const std::wstring& own)
{
    std::set<std::wstring> named;
    std::wstring root;
    ResolveFolderToken(L"[VeltoCommon]\\Installers\\journal", root, true);
    if (!root.empty() && FindLinkToEngineFolder(FileSystemPath(root)).empty())
        CollectNamedBackups(root, own, true, named);
    return named;
}

Journal::~Journal()
{
    if (current.load() == this)
        current.store(nullptr);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
}

DWORD Journal::Create(const std::wstring& folder, const std::wstring& description)
{
    LARGE_INTEGER ticks;
    QueryPerformanceCounter(&ticks);
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const unsigned long long stamp = (static_cast<unsigned long long>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    wchar_t name[64];
    // Time first, so that names sort oldest first; the process and the
    // counter keep two names of one instant apart.
    swprintf(name, 64, L"%020llu-%08lx-%08lx.journal", stamp, GetCurrentProcessId(),
             static_cast<unsigned long>(ticks.LowPart));
    const std::wstring candidate = FileSystemPath(folder).Append(name).GetPath();
    // Owned by Administrators even where an administrator's files are
    // given to the user who made them: a recovery reads no other journal.
    SECURITY_ATTRIBUTES attributes{sizeof attributes, ProtectedDescriptor(), FALSE};
    HANDLE made = CreateFileW(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &attributes, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (made == INVALID_HANDLE_VALUE)
        return GetLastError();
    file = made;
    path = candidate;
    return Append({kBegin, {description}});
}

namespace {

// What a power loss may take without losing anything that was there.
bool MayWaitForTheNextFlush(const std::string& kind)
{
    return kind == kFile || kind == kFolder || kind == kKeyCreated || kind == kScratch || kind == kUndone;
}

} // namespace

DWORD Journal::Append(const Entry& entry)
{
    const std::lock_guard<std::mutex> hold(mutex);
    if (file == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    if (!WriteAll(file, EncodeEntry(entry)))
        return GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
    if (!MayWaitForTheNextFlush(entry.kind) && !FlushFileBuffers(file))
        return GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
    if (entry.kind == kMoved && entry.fields.size() >= 2)
        backups.push_back(entry.fields[1]);
    unjournalled = unjournalled || entry.kind == kUndone;
    return 0;
}

std::vector<std::wstring> Journal::MovedBackups()
{
    const std::lock_guard<std::mutex> hold(mutex);
    return backups;
}

bool Journal::HasUnjournalledSteps()
{
    const std::lock_guard<std::mutex> hold(mutex);
    return unjournalled;
}

bool Journal::HashesWhatIsMovedOn(const std::wstring& path)
{
    // Files are moved aside folder by folder: the volume of the last one's
    // folder is looked up once.
    const std::wstring parent = path.substr(0, path.find_last_of(L'\\') + 1);
    std::wstring root;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        if (!parent.empty() && parent == lastMovedFolder)
            root = lastMovedRoot;
    }
    if (root.empty()) {
        root = VolumeRootOf(path);
        CharUpperBuffW(root.data(), static_cast<DWORD>(root.size()));
    }
    {
        const std::lock_guard<std::mutex> hold(mutex);
        lastMovedFolder = parent;
        lastMovedRoot = root;
        if (const auto known = hashingVolumes.find(root); known != hashingVolumes.end())
            return known->second;
    }
    // A volume without access lists cannot keep other users out of the
    // backup folder: only the content tells a changed backup there.
    const bool hashes = root.empty() || !VolumeKeepsAccessLists(root);
    const std::lock_guard<std::mutex> hold(mutex);
    hashingVolumes[root] = hashes;
    return hashes;
}

void Journal::Finish(bool committed)
{
    if (file == INVALID_HANDLE_VALUE)
        return;
    // Once the end entry is on the disk, a death before the removal leaves
    // a journal that a recovery only removes.
    Append({committed ? kCommitted : kRolledBack, {}});
    {
        const std::lock_guard<std::mutex> hold(mutex);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    DeleteFileW(path.c_str());
    // A lock scope's folder (tests) goes with its last journal.
    if (!OperationLock::Scope().empty())
        RemoveFolderIfEmpty(FileSystemPath(path).GetParent());
}

void Journal::Close()
{
    const std::lock_guard<std::mutex> hold(mutex);
    if (file != INVALID_HANDLE_VALUE)
        CloseHandle(file);
    file = INVALID_HANDLE_VALUE;
}

void SetCurrentJournal(Journal* journal)
{
    current.store(journal);
}

Journal* CurrentJournal()
{
    return current.load();
}

std::wstring ToHex(const void* data, size_t size)
{
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

bool FromHex(const std::wstring& text, std::vector<unsigned char>& bytes)
{
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9')
            return c - L'0';
        if (c >= L'a' && c <= L'f')
            return c - L'a' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = digit(text[i]), low = digit(text[i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

} // namespace journal
