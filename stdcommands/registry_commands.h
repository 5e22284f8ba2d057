#pragma once

#include "command_base.h"
#include "registry_values.h"
#include "shared_items.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace stdcommands {

struct RegistryValue {
    std::wstring name;
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
};

// ERROR_FILE_NOT_FOUND when the value is absent.
LSTATUS ReadValue(HKEY key, const std::wstring& name, RegistryValue& value);
LSTATUS WriteValue(HKEY key, const RegistryValue& value);

// A key as it was: its values and, recursively, its subkeys.
struct RegistryKeySnapshot {
    std::vector<RegistryValue> values;
    std::vector<std::pair<std::wstring, RegistryKeySnapshot>> subkeys;
};

class RegistryWriteCommand : public StdCommand {
public:
    RegistryWriteCommand(LogAppender& logger, RegistryRoot root, std::wstring key, std::wstring name, DWORD type,
                         std::vector<BYTE> data, const char* command = "RegistryWrite");

    // The key is this payload's own, whoever created it: the uninstall
    // removes it once it is empty, also when it was there before.
    void OwnKey() { ownsKey = true; }
    // The value is counted as shared by `payload` (shared_items.h).
    void CountShares(const std::wstring& payload);
    // A value that was there before is written back at the uninstall (a
    // RegistryRestore row) instead of deleted.
    void RestoresPrevious() { restoresPrevious = true; }

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    bool DeleteCreatedKeys();
    // Journals `prefix` as created when it is missing now; false, logged,
    // when that entry cannot be written.
    bool JournalMissingKey(const std::wstring& prefix);

    RegistryRoot root;
    std::wstring key;
    std::wstring name;
    DWORD type;
    std::vector<BYTE> data;
    std::vector<std::wstring> createdKeys;     // top down
    std::optional<RegistryValue> previous;     // absent: there was no such value
    bool ownsKey = false;
    SharedItem share;
    bool keepsValueRow = true;  // false: the value was there before any payload
    bool restoresPrevious = false;
};

class RegistryDeleteCommand : public StdCommand {
public:
    RegistryDeleteCommand(LogAppender& logger, RegistryRoot root, std::wstring key, std::wstring name,
                          uint32_t flag);

    // A value (not a key) is counted as shared by `payload`.
    void CountShares(const std::wstring& payload);

    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    bool DeletesKey() const;
    bool DeleteValue();
    bool DeleteKey();

    RegistryRoot root;
    std::wstring key;
    std::wstring name;
    uint32_t flag;
    std::optional<RegistryValue> deletedValue;
    std::optional<RegistryKeySnapshot> deletedKey;
    SharedItem share;
};

} // namespace stdcommands
