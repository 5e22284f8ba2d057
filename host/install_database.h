#pragma once

// What the host reads of a payload's Install.db and of the installed
// payloads' uninstall databases, read-only, before it calls the engine.

#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

// A database opened read-only; closed with its owner.
class ReadOnlyDatabase {
public:
    ReadOnlyDatabase() = default;
    ~ReadOnlyDatabase() { sqlite3_close(db); }
    ReadOnlyDatabase(const ReadOnlyDatabase&) = delete;
    ReadOnlyDatabase& operator=(const ReadOnlyDatabase&) = delete;

    // False when the file is missing (opening it would create it) or
    // SQLite cannot open it.
    bool Open(const std::wstring& path);
    // Column `column` of every row of `sql`; none when it cannot be run (a
    // table the database lacks).
    std::vector<std::wstring> Column(const char* sql, int column = 0) const;
    // The first `columns` columns of every row of `sql`, likewise.
    std::vector<std::vector<std::wstring>> Rows(const char* sql, int columns) const;
    sqlite3* Handle() const { return db; }

private:
    sqlite3* db = nullptr;
};

// The Install.db of a payload location: the folder, or the folder of a
// payload file (".zip", ".dmg").
std::wstring InstallDatabaseOf(const std::wstring& payloadLocation);

// The payload codes a property of a database's Property table lists,
// separated by ";": what "UpgradeCodes" names, the older payloads that
// this one replaces.
std::vector<std::wstring> ListedCodes(const ReadOnlyDatabase& database, const wchar_t* property);

// The upgrade codes of the payload at `payloadLocation`; none when it names
// none or its Install.db cannot be read (the engine then says why).
std::vector<std::wstring> PayloadUpgradeCodes(const std::wstring& payloadLocation);

// The defaults the payload's Property table gives its own properties, as
// the manifest's [properties] declared them (empty ones included): every
// row but those the engine reads or writes itself and those whose values
// come from the host's verb and options, which a payload cannot choose.
// The host gives them to the engine unless its command line sets them.
std::vector<std::pair<std::wstring, std::wstring>> PayloadPropertyDefaults(const std::wstring& payloadLocation);

// Whether the payload `code` is installed, as the engine answers it.
bool IsInstalled(const std::wstring& code);

// Which installed payloads replace which older ones, as the host records
// it after an install succeeds: one value per newer payload below
// Software\TEV\Upgrades\<older code>, of the machine (or of the user, where
// the machine's cannot be written). It is kept in the registry, not read
// from the uninstall databases, so that asking never holds one of those
// files open while an operation removes it.
void RecordUpgrades(const std::wstring& newer, const std::vector<std::wstring>& older);

// The codes of the installed payloads recorded as replacing `code`: each is
// newer than `code`. Records of payloads no longer installed are dropped.
std::vector<std::wstring> InstalledPayloadsReplacing(const std::wstring& code);
