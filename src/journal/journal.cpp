#include "journal/journal.h"

#include "journal/entry_checks.h"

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

// Not owned: whoever sets it keeps the journal alive, and the journal's destructor clears it if it
// still points there.
std::atomic<Journal*> current{nullptr};

constexpr char kHexDigits[] = "0123456789abcdef";

bool IsControl(unsigned c)
{
    return c < 0x20 || c == 0x7F;
}

bool IsSurrogate(unsigned c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

void AppendEscapedUnit(std::string& line, const char* prefix, unsigned value, int digits)
{
    line += prefix;
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        line += kHexDigits[(value >> shift) & 0xF];
}

// UTF-8 by hand: the system's converter turns a lone surrogate into U+FFFD,
// and the field would no longer name what it named.
void AppendEscaped(std::string& line, const std::wstring& text)
{
    for (size_t at = 0; at < text.size(); ++at) {
        unsigned c = static_cast<unsigned>(text[at]) & 0xFFFF;
        if (c == '\\') {
            line += "\\\\";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c == '\n') {
            line += "\\n";
        } else if (IsControl(c)) {
            AppendEscapedUnit(line, "\\x", c, 2);
        } else if (c < 0x80) {
            line += static_cast<char>(c);
        } else if (c < 0x800) {
            line += static_cast<char>(0xC0 | (c >> 6));
            line += static_cast<char>(0x80 | (c & 0x3F));
        } else if (IsSurrogate(c)) {
            const unsigned next = at + 1 < text.size() ? static_cast<unsigned>(text[at + 1]) & 0xFFFF : 0;
            if (c >= 0xDC00 || next < 0xDC00 || next > 0xDFFF) {
                AppendEscapedUnit(line, "\\u", c, 4);
                continue;
            }
            ++at;
            const unsigned point = 0x10000 + ((c - 0xD800) << 10) + (next - 0xDC00);
            line += static_cast<char>(0xF0 | (point >> 18));
            line += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            line += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            line += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            line += static_cast<char>(0xE0 | (c >> 12));
            line += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            line += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
}

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ReadHex(const std::string& line, size_t& at, int digits, unsigned& value)
{
    value = 0;
    for (int i = 0; i < digits; ++i) {
        if (++at >= line.size())
            return false;
        const int digit = HexValue(line[at]);
        if (digit < 0)
            return false;
        value = value * 16 + static_cast<unsigned>(digit);
    }
    return true;
}

// One code point of strict UTF-8 starting at `at`, which is left on its
// last byte; no overlong forms, no encoded surrogates.
bool ReadUtf8(const std::string& line, size_t& at, unsigned& point)
{
    const auto lead = static_cast<unsigned char>(line[at]);
    int more = 0;
    unsigned least = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1, point = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2, point = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3, point = lead & 0x07, least = 0x10000;
    } else {
        return false;
    }
    for (int i = 0; i < more; ++i) {
        if (++at >= line.size())
            return false;
        const auto next = static_cast<unsigned char>(line[at]);
        if ((next & 0xC0) != 0x80)
            return false;
        point = (point << 6) | (next & 0x3F);
    }
    return point >= least && point <= 0x10FFFF && !IsSurrogate(point);
}

void AppendPoint(std::wstring& text, unsigned point)
{
    if (point < 0x10000) {
        text += static_cast<wchar_t>(point);
        return;
    }
    point -= 0x10000;
    text += static_cast<wchar_t>(0xD800 + (point >> 10));
    text += static_cast<wchar_t>(0xDC00 + (point & 0x3FF));
}

bool WriteAll(HANDLE file, const std::string& bytes)
{
    DWORD written = 0;
    // A short write counts as a failure, since it leaves an incomplete line.
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)
        && written == bytes.size();
}

} // namespace

std::string EncodeEntry(const Entry& entry)
{
    std::string line;
    AppendEscaped(line, std::wstring(entry.kind.begin(), entry.kind.end()));
    for (const std::wstring& field : entry.fields) {
        line += '\t';
        AppendEscaped(line, field);
    }
    line += '\n';
    return line;
}

bool DecodeEntry(const std::string& line, Entry& entry, bool rawControls)
{
    std::vector<std::wstring> parts(1);
    for (size_t at = 0; at < line.size(); ++at) {
        const auto c = static_cast<unsigned char>(line[at]);
        if (c == '\t') {
            parts.emplace_back();
        } else if (c == '\\') {
            if (++at == line.size())
                return false;
            unsigned value = 0;
            switch (line[at]) {
            case '\\': parts.back() += L'\\'; break;
            case 't': parts.back() += L'\t'; break;
            case 'n': parts.back() += L'\n'; break;
            case 'x':
                if (!ReadHex(line, at, 2, value) || !IsControl(value))
                    return false;
                parts.back() += static_cast<wchar_t>(value);
                break;
            case 'u':
                if (!ReadHex(line, at, 4, value) || !IsSurrogate(value))
                    return false;
                parts.back() += static_cast<wchar_t>(value);
                break;
            default: return false;
            }
        } else if (c == '\n' || (IsControl(c) && !rawControls)) {
            return false;
        } else if (c < 0x80) {
            parts.back() += static_cast<wchar_t>(c);
        } else {
            unsigned point = 0;
            if (!ReadUtf8(line, at, point))
                return false;
            AppendPoint(parts.back(), point);
        }
    }
    if (parts[0].empty())
        return false;
    entry.kind.clear();
    for (const wchar_t c : parts[0]) {
        // Kinds are plain words.
        if (c < 0x20 || c > 0x7E)
            return false;
        entry.kind += static_cast<char>(c);
    }
    entry.fields.assign(parts.begin() + 1, parts.end());
    return true;
}

bool IsScopedJournal(const std::vector<Entry>& entries)
{
    return !entries.empty() && entries[0].kind == kBegin && entries[0].fields.size() >= 2
        && entries[0].fields[1] == kFormat;
}

namespace {

std::wstring SizeText(unsigned long long bytes)
{
    return std::to_wstring(bytes >> 20) + L" MiB";
}

bool ReadLines(const std::wstring& path, std::vector<Entry>& entries, std::wstring& problem, std::wstring& damage)
{
    const tev::FileHandle file = tev::OwnFileHandle(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        problem = GetLastErrorText();
        return false;
    }
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(file.get(), &size)) {
        problem = GetLastErrorText();
        return false;
    }
    if (static_cast<unsigned long long>(size.QuadPart) > kMaxJournalBytes) {
        problem = L"it holds " + SizeText(size.QuadPart) + L", more than a journal may (" + SizeText(kMaxJournalBytes)
            + L")";
        return false;
    }
    std::string line;
    std::vector<char> buffer(65536);
    unsigned long long total = 0;
    size_t number = 0;
    bool rawControls = true;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr)) {
            problem = GetLastErrorText();
            return false;
        }
        if (read == 0)
            return true;  // what is left in `line` was cut off: never begun
        total += read;
        if (total > kMaxJournalBytes) {
            problem = L"it grew past " + SizeText(kMaxJournalBytes) + L" while it was read";
            return false;
        }
        for (DWORD at = 0; at < read; ++at) {
            const char c = buffer[at];
            if (c != '\n') {
                if (line.size() == kMaxLineBytes) {
                    problem = L"its line " + std::to_wstring(number + 1) + L" is longer than "
                        + SizeText(kMaxLineBytes);
                    return false;
                }
                line += c;
                continue;
            }
            ++number;
            Entry entry;
            // The old format wrote control characters as they were; the
            // current one escapes them, so there one is damage.
            if (DecodeEntry(line, entry, rawControls)) {
                entries.push_back(std::move(entry));
                if (entries.size() == 1)
                    rawControls = !IsScopedJournal(entries);
            } else if (damage.empty()) {
                damage = L"its line " + std::to_wstring(number) + L" cannot be decoded";
            }
            line.clear();
        }
    }
}

} // namespace

bool ReadJournal(const std::wstring& path, std::vector<Entry>& entries, std::wstring* problem)
{
    entries.clear();
    std::wstring unreadable, damage;
    bool read = false;
    try {
        read = ReadLines(path, entries, unreadable, damage);
    } catch (const std::bad_alloc&) {
        unreadable = L"there is not enough memory to read it";
    } catch (const std::length_error&) {
        unreadable = L"there is not enough memory to read it";
    }
    if (!read) {
        entries.clear();
        if (problem != nullptr)
            *problem = unreadable;
        return false;
    }
    if (problem != nullptr)
        *problem = damage;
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
        if (name.size() < 8 || !SamePath(name.substr(name.size() - 8), L".journal") || SamePath(path, own))
            continue;
        std::vector<Entry> entries;
        ReadJournal(path, entries);
        for (const Entry& entry : entries)
            if (entry.kind == kMoved && entry.fields.size() >= 2)
                named.insert(PathKey(entry.fields[1]));
    } while (FindNextFileW(find.get(), &data));
}

} // namespace

std::set<std::wstring> BackupsNamedByOtherJournals(const std::wstring& own)
{
    std::set<std::wstring> named;
    // The root without the scope, unlike in JournalFolder, because backups named under other
    // scopes have to be found too.
    std::wstring root;
    ResolveFolderToken(L"[VeltoCommon]\\Installers\\journal", root, true);
    if (!root.empty() && FindLinkToEngineFolder(FileSystemPath(root)).empty())
        CollectNamedBackups(root, own, true, named);
    return named;
}

// Closes the file but does not delete it, so a journal that was never finished remains for a
// recovery.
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
    return Append({kBegin, {description, kFormat}});
}

namespace {

// What a power loss may take without losing anything that was there: a
// registry value written where there was none is made, as a file is.
bool MayWaitForTheNextFlush(const Entry& entry)
{
    const std::string& kind = entry.kind;
    return kind == kFile || kind == kFolder || kind == kKeyCreated || kind == kScratch || kind == kCache
        || kind == kUndone || kind == kScope || (kind == kValue && entry.fields.size() >= 4 && entry.fields[3] == L"0");
}

bool InScope(const std::vector<std::wstring>& scopes, const std::wstring& path)
{
    for (const std::wstring& scope : scopes)
        if (LiesAtOrBelow(path, scope))
            return true;
    return false;
}

} // namespace

DWORD Journal::Append(const Entry& entry)
{
    const std::lock_guard<std::mutex> hold(mutex);
    if (file == INVALID_HANDLE_VALUE)
        return ERROR_INVALID_HANDLE;
    std::string lines;
    std::wstring scope;
    if ((entry.kind == kFile || entry.kind == kFolder || entry.kind == kMoved || entry.kind == kAtRestart
         || entry.kind == kAtRestartTakenBack)
        && !entry.fields.empty()
        && IsSoundPath(entry.fields[0]) && !InScope(scopes, entry.fields[0])) {
        scope = HoldingFolder(entry.fields[0]);
        if (!scope.empty())
            lines = EncodeEntry({kScope, {scope}});
    }
    if (entry.kind == kScope) {
        // The install folder is made sure of several times.
        if (entry.fields.empty() || !IsSoundPath(entry.fields[0]) || InScope(scopes, entry.fields[0]))
            return 0;
        scope = entry.fields[0];
    }
    const std::string line = EncodeEntry(entry);
    // What a reader would refuse, the writer does not write.
    if (line.size() > kMaxLineBytes + 1 || size + lines.size() + line.size() > kMaxJournalBytes)
        return ERROR_FILE_TOO_LARGE;
    lines += line;
    if (!WriteAll(file, lines))
        return GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
    size += lines.size();
    if (!MayWaitForTheNextFlush(entry) && !FlushFileBuffers(file))
        return GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
    if (!scope.empty())
        scopes.push_back(scope);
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
        root = PathKey(VolumeRootOf(path));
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
        // Taken only now, because Append locks the same mutex, which cannot be locked twice by one
        // thread.
        const std::lock_guard<std::mutex> hold(mutex);
        CloseHandle(file);
        file = INVALID_HANDLE_VALUE;
    }
    // Must follow CloseHandle: the handle does not share deletion, so the file could not be
    // deleted while it was open.
    DeleteFileW(path.c_str());
    // A lock scope's folder (tests) goes with its last journal.
    if (!OperationLock::Scope().empty())
        RemoveFolderIfEmpty(FileSystemPath(path).GetParent());
}

// Leaves the file on disk without an end entry. A later Finish does nothing, so it will not delete
// the file either.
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
        // The high half comes first: the byte 63 gives 3 and 15, written as 3f.
        text += kDigits[bytes[i] >> 4];
        text += kDigits[bytes[i] & 0xF];
    }
    return text;
}

// Reads the form that ToHex writes, so capital digits are refused. An odd length fails before the
// output is touched, while a bad digit leaves the bytes decoded up to there.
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
