#include "install_database.h"

#include "files.h"
#include "quiet_log.h"
#include "text.h"

#include "tev/engine.h"
#include "tev/handles.h"
#include "tev/payload_code.h"
#include "tev/std_commands.h"

#include "sqlite_statement.h"

#include <algorithm>
#include <iterator>
#include <memory>

bool ReadOnlyDatabase::Open(const std::wstring& path)
{
    if (!Exists(path) || IsFolder(path))
        return false;
    if (sqlite3_open_v2(Utf8(path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK)
        return true;
    sqlite3_close(db);
    db = nullptr;
    return false;
}

std::vector<std::vector<std::wstring>> ReadOnlyDatabase::Rows(const char* sql, int columns) const
{
    std::vector<std::vector<std::wstring>> rows;
    sqlite3_stmt* raw = nullptr;
    const int prepared = db == nullptr ? SQLITE_MISUSE : sqlite3_prepare_v2(db, sql, -1, &raw, nullptr);
    const SqliteStatement query(raw);
    if (prepared != SQLITE_OK)
        return rows;
    while (sqlite3_step(raw) == SQLITE_ROW) {
        std::vector<std::wstring>& row = rows.emplace_back();
        for (int column = 0; column < columns; ++column) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
            row.push_back(text == nullptr ? std::wstring() : Wide(text));
        }
    }
    return rows;
}

std::vector<std::wstring> ReadOnlyDatabase::Column(const char* sql, int column) const
{
    std::vector<std::wstring> values;
    for (std::vector<std::wstring>& row : Rows(sql, column + 1))
        values.push_back(std::move(row[static_cast<size_t>(column)]));
    return values;
}

std::wstring InstallDatabaseOf(const std::wstring& payloadLocation)
{
    return (IsFolder(payloadLocation) ? payloadLocation : FolderOf(payloadLocation)) + L"\\Install.db";
}

std::vector<std::wstring> ListedCodes(const ReadOnlyDatabase& database, const wchar_t* property)
{
    const std::unique_ptr<char, decltype(&sqlite3_free)> sql(
        sqlite3_mprintf("SELECT propertyValue FROM Property WHERE propertyName = %Q", Utf8(property).c_str()),
        sqlite3_free);
    std::vector<std::wstring> codes;
    for (const std::wstring& value : database.Column(sql.get())) {
        for (size_t start = 0; start <= value.size();) {
            size_t end = value.find(L';', start);
            if (end == std::wstring::npos)
                end = value.size();
            if (end > start)
                codes.push_back(value.substr(start, end - start));
            start = end + 1;
        }
    }
    return codes;
}

std::vector<std::wstring> PayloadUpgradeCodes(const std::wstring& payloadLocation)
{
    ReadOnlyDatabase database;
    if (!database.Open(InstallDatabaseOf(payloadLocation)))
        return {};
    return ListedCodes(database, L"UpgradeCodes");
}

std::vector<std::pair<std::wstring, std::wstring>> PayloadPropertyDefaults(const std::wstring& payloadLocation)
{
    // INSTALLDIR's default the engine takes from the payload itself, after
    // the host's; the rest are the payload's facts or the host's choices.
    static const wchar_t* const kNotDefaults[] = {
        L"veltoCode",      L"INSTALLDIR",   L"INSTALLDIR_Changed", L"TotalSize",        L"UninstallSeq",
        L"ProductName",    L"ProductVersion", L"UpgradeCodes",     L"CustomizedPatch",  L"installMode",
        L"cachePayload",   L"installFromCache", L"patchPayload",   L"UninstallDBTemplatePath",
        stdcommands::kHostProgramProperty,
    };
    std::vector<std::pair<std::wstring, std::wstring>> defaults;
    ReadOnlyDatabase database;
    if (!database.Open(InstallDatabaseOf(payloadLocation)))
        return defaults;
    // One query for both columns: two would each see the rows in an order
    // of their own.
    for (std::vector<std::wstring>& row : database.Rows("SELECT propertyName, propertyValue FROM Property", 2)) {
        const std::wstring& name = row[0];
        const bool theirs = name.rfind(L"TEV_", 0) == 0
            || std::any_of(std::begin(kNotDefaults), std::end(kNotDefaults),
                           [&](const wchar_t* reserved) { return name == reserved; });
        if (!theirs && !name.empty())
            defaults.emplace_back(name, std::move(row[1]));
    }
    return defaults;
}

bool IsInstalled(const std::wstring& code)
{
    QuietLog quiet;
    std::wstring asked = code;
    return !code.empty() && TEVEngineIsPayloadInstalled(quiet, L"", PropertyMap{}, asked);
}

namespace {

constexpr wchar_t kUpgradesKey[] = L"Software\\TEV\\Upgrades";

bool IsCode(const std::wstring& code)
{
    return PayloadCodeFault(code).empty();
}

} // namespace

void RecordUpgrades(const std::wstring& newer, const std::vector<std::wstring>& older)
{
    if (!IsCode(newer))
        return;
    for (const std::wstring& replaced : older) {
        if (!IsCode(replaced))
            continue;
        const std::wstring key = std::wstring(kUpgradesKey) + L"\\" + replaced;
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            if (RegSetKeyValueW(root, key.c_str(), newer.c_str(), REG_SZ, L"", sizeof(wchar_t)) == ERROR_SUCCESS)
                break;
        }
    }
}

std::vector<std::wstring> InstalledPayloadsReplacing(const std::wstring& code)
{
    std::vector<std::wstring> newer;
    if (!IsCode(code))
        return newer;
    const std::wstring key = std::wstring(kUpgradesKey) + L"\\" + code;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        HKEY opened = nullptr;
        if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &opened) != ERROR_SUCCESS
            && RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &opened) != ERROR_SUCCESS)
            continue;
        const tev::RegistryKey hold(opened);
        std::vector<std::wstring> gone;
        for (DWORD index = 0;; ++index) {
            wchar_t name[256];
            DWORD length = 256;
            if (RegEnumValueW(opened, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            const std::wstring candidate(name, length);
            (IsInstalled(candidate) ? newer : gone).push_back(candidate);
        }
        for (const std::wstring& stale : gone)
            RegDeleteValueW(opened, stale.c_str());
    }
    return newer;
}
