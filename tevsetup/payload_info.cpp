/*
 * Reads a payload's Install.db through SQLite in read-only mode, and answers questions about
 * folders and sizes for display. ReadPayloadInfo and PayloadDamage both find the database through
 * DatabaseOf and open a short-lived connection of their own, so neither needs the other to have
 * run. The folder functions take plain strings and ask Windows about drives, shell folders and
 * free space. No state is kept between calls, and a failure comes back as false, an empty optional
 * or a message, depending on the function.
 */
#include "payload_info.h"

#include "strings.h"
#include "text.h"

#include "sqlite_statement.h"

#include <sqlite3.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

namespace {

bool IsFolder(const std::wstring& path)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A location that is not an existing folder is taken for a file beside the database:
// D:\kit\app.bin gives D:\kit\Install.db, and a bare file name gives .\Install.db.
std::wstring DatabaseOf(const std::wstring& location)
{
    if (IsFolder(location))
        return location + L"\\Install.db";
    const size_t separator = location.find_last_of(L"\\/");
    return (separator == std::wstring::npos ? std::wstring(L".") : location.substr(0, separator)) + L"\\Install.db";
}

// Closes the database on every return path. Statement wrappers are declared after the connection
// and so are destroyed before it; sqlite3_close refuses a connection that still has unfinalized
// statements.
struct Connection {
    ~Connection() { sqlite3_close(db); }
    sqlite3* db = nullptr;
};

struct FolderToken {
    const wchar_t* token;
    int csidl;
};
// The tokens whose folder the shell gives alone; the rest ([VeltoCommon],
// [StartMenuSubFolder] ...) are the engine's to settle.
constexpr FolderToken kTokens[] = {
    {L"[ProgramFiles]", CSIDL_PROGRAM_FILES},
    {L"[Common]", CSIDL_PROGRAM_FILES_COMMON},
    {L"[SharedApplicationData]", CSIDL_COMMON_APPDATA},
    {L"[SharedDocuments]", CSIDL_COMMON_DOCUMENTS},
    {L"[UserHome]", CSIDL_PROFILE},
    {L"[UserDocuments]", CSIDL_PERSONAL},
    {L"[UserRoamingAppData]", CSIDL_APPDATA},
    {L"[UserLocalAppData]", CSIDL_LOCAL_APPDATA},
};

} // namespace

bool ReadPayloadInfo(const std::wstring& location, PayloadInfo& info)
{
    const std::wstring database = DatabaseOf(location);
    // Opening a missing file would create it.
    if (GetFileAttributesW(database.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    Connection connection;
    if (sqlite3_open_v2(Utf8(database).c_str(), &connection.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return false;
    sqlite3_stmt* raw = nullptr;
    const int prepared =
        sqlite3_prepare_v2(connection.db, "SELECT propertyName, propertyValue FROM Property", -1, &raw, nullptr);
    const SqliteStatement query(raw);
    if (prepared != SQLITE_OK)
        return false;
    // A property that the table lacks leaves its field in `info` as the caller passed it.
    while (sqlite3_step(raw) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
        const auto* value = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
        // SQLite returns a null pointer for a NULL column, and building a std::string from that
        // would be undefined.
        if (name == nullptr || value == nullptr)
            continue;
        const std::string key = name;
        const std::wstring text = Wide(value);
        if (key == "ProductName")
            info.name = text;
        else if (key == "ProductVersion")
            info.version = text;
        else if (key == "veltoCode")
            info.code = text;
        else if (key == "INSTALLDIR")
            info.installDir = text;
        else if (key == "TotalSize") {
            char* end = nullptr;
            // The number counts only when it takes up the whole value: "1048576" is stored, while
            // "12 MB" or an empty value leaves totalSize unset.
            const unsigned long long size = std::strtoull(value, &end, 10);
            if (end != value && *end == '\0')
                info.totalSize = size;
        }
    }
    return true;
}

std::wstring PayloadDamage(const std::wstring& location)
{
    const std::wstring database = DatabaseOf(location);
    if (GetFileAttributesW(database.c_str()) == INVALID_FILE_ATTRIBUTES)
        return L"Install.db is missing";
    Connection connection;
    if (sqlite3_open_v2(Utf8(database).c_str(), &connection.db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return L"Install.db cannot be opened: " + Wide(sqlite3_errmsg(connection.db));
    sqlite3_stmt* raw = nullptr;
    // sqlite3_open_v2 does not read the file's contents, so a file that is no database first shows
    // itself here. The argument 1 stops the check at the first problem; an intact database answers
    // with the single row "ok".
    const int prepared = sqlite3_prepare_v2(connection.db, "PRAGMA quick_check(1)", -1, &raw, nullptr);
    const SqliteStatement check(raw);
    if (prepared != SQLITE_OK || sqlite3_step(raw) != SQLITE_ROW)
        return L"Install.db cannot be read: " + Wide(sqlite3_errmsg(connection.db));
    const auto* answer = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    if (answer == nullptr || std::string(answer) != "ok")
        return L"Install.db is damaged: " + Wide(answer != nullptr ? answer : "no answer");
    return {};
}

std::wstring FolderFault(const std::wstring& folder)
{
    size_t nameStart = 0;
    if (folder.size() >= 2 && folder[1] == L':') {
        // GetDriveTypeW wants a root path with its trailing backslash, so "Q:" is asked about as
        // "Q:\".
        const std::wstring root = folder.substr(0, 2) + L"\\";
        if (GetDriveTypeW(root.c_str()) == DRIVE_NO_ROOT_DIR)
            return Text(IDS_NO_DRIVE, {folder.substr(0, 2)});
        // Skips the drive's own colon, which the scan below would reject: C:\My Tool passes, while
        // C:\a:b fails at its second colon.
        nameStart = 2;
    } else if (folder.compare(0, 2, L"\\\\") == 0) {
        nameStart = 2;
    }
    for (size_t at = nameStart; at < folder.size(); ++at) {
        const wchar_t c = folder[at];
        if (c < 0x20 || std::wstring_view(L"<>:\"|?*").find(c) != std::wstring_view::npos)
            return Text(IDS_BAD_CHARACTER);
    }
    return {};
}

std::optional<std::wstring> ExpandFolderTokens(const std::wstring& text)
{
    std::wstring result = text;
    for (const FolderToken& token : kTokens) {
        const std::wstring name = token.token;
        for (size_t at = result.find(name); at != std::wstring::npos; at = result.find(name, at)) {
            wchar_t folder[MAX_PATH];
            if (SHGetFolderPathW(nullptr, token.csidl, nullptr, SHGFP_TYPE_CURRENT, folder) != S_OK)
                return std::nullopt;
            std::wstring path = folder;
            while (path.size() > 3 && path.back() == L'\\')
                path.pop_back();
            result.replace(at, name.size(), path);
            // The search resumes behind the inserted path, so text that came from a folder's name
            // is never expanded again and the loop must end.
            at += path.size();
        }
    }
    // Any bracket still present counts as an unsettled token, even one that belongs to a literal
    // folder name.
    if (result.find(L'[') != std::wstring::npos)
        return std::nullopt;
    return result;
}

std::optional<uint64_t> FreeBytesFor(const std::wstring& folder)
{
    std::wstring existing = folder;
    // Climbs until a folder exists: for C:\Tools\New\App with only C:\Tools present, two steps up
    // reach it. A path of three characters or fewer, such as Q:\, has no parent left to try.
    while (!existing.empty() && !IsFolder(existing)) {
        if (existing.size() <= 3)
            return std::nullopt;
        const size_t separator = existing.find_last_of(L"\\/");
        if (separator == std::wstring::npos)
            return std::nullopt;
        existing.resize(separator);
        // "C:" alone would mean the current folder of that drive, not its root. The restored
        // backslash also brings the length to 3, where the test above ends the climb.
        if (existing.size() == 2 && existing[1] == L':')
            existing += L'\\';
    }
    ULARGE_INTEGER available;
    // The first figure is what the calling user may use, which a disk quota can make smaller than
    // the volume's free space.
    if (existing.empty() || !GetDiskFreeSpaceExW(existing.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

std::wstring SizeText(uint64_t bytes)
{
    const wchar_t* units[] = {L"bytes", L"KB", L"MB", L"GB", L"TB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    // Divides until the value drops below 1024 or the units run out: 1536 becomes "1.5 KB", 500
    // stays "500 bytes", and anything beyond TB stays in TB.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    wchar_t text[32];
    if (unit == 0)
        std::swprintf(text, std::size(text), L"%llu bytes", static_cast<unsigned long long>(bytes));
    else
        std::swprintf(text, std::size(text), L"%.1f %ls", value, units[unit]);
    return text;
}
