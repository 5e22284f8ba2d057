#include "registry_commands.h"

#include "journal_client.h"
#include "messages.h"
#include "tev/std_commands.h"
#include "tev/handles.h"
#include "text.h"

#include <algorithm>

namespace stdcommands {

namespace {

constexpr char kRegistryDeleteName[] = "RegistryDeleteV2";
constexpr char kRegistryDeleteTable[] = "RegistryDeleteV2";
constexpr char kRegistryRestoreTable[] = "RegistryRestore";

// An empty name stands for the default value or for the key itself, and both read as the key
// alone: HKLM with A\B and Version gives HKLM\A\B\Version, with no name HKLM\A\B.
std::wstring Subject(const RegistryRoot& root, const std::wstring& key, const std::wstring& name)
{
    std::wstring subject = std::wstring(root.name) + L"\\" + key;
    if (!name.empty())
        subject += L"\\" + name;
    return subject;
}

std::wstring KeyText(const RegistryRoot& root, const std::wstring& key)
{
    return std::wstring(root.name) + L"\\" + key;
}

} // namespace

// Asks for the size first, then reads, and repeats while the buffer is too small. For a REG_DWORD
// the first pass has no buffer and learns size 4, and the second reads the 4 bytes. The loop is
// needed because another program may enlarge the value between the two calls, which shows as
// ERROR_MORE_DATA.
LSTATUS ReadValue(HKEY key, const std::wstring& name, RegistryValue& value)
{
    value.name = name;
    for (;;) {
        DWORD size = static_cast<DWORD>(value.data.size());
        const LSTATUS status = RegQueryValueExW(key, name.c_str(), nullptr, &value.type,
                                                value.data.empty() ? nullptr : value.data.data(), &size);
        // Success without a buffer only reports the size, so it ends the loop only when the value
        // is empty.
        if (status == ERROR_SUCCESS && (!value.data.empty() || size == 0)) {
            // The value may have shrunk since its size was asked, so the buffer is cut to what was
            // really read.
            value.data.resize(size);
            return status;
        }
        if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA)
            return status;
        value.data.resize(size);
    }
}

// The size counts bytes, and string data must already hold its terminators. Empty data is passed
// as a null pointer with size 0.
LSTATUS WriteValue(HKEY key, const RegistryValue& value)
{
    return RegSetValueExW(key, value.name.c_str(), 0, value.type, value.data.empty() ? nullptr : value.data.data(),
                          static_cast<DWORD>(value.data.size()));
}

namespace {

// Copies values first, then each subkey by recursion, so one handle per level is open at a time.
// The first error ends the walk and leaves the snapshot incomplete; a caller may use it only on
// ERROR_SUCCESS.
LSTATUS TakeSnapshot(HKEY key, RegistryKeySnapshot& snapshot)
{
    DWORD subkeyCount = 0, longestSubkey = 0, valueCount = 0, longestName = 0;
    LSTATUS status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeyCount, &longestSubkey, nullptr,
                                      &valueCount, &longestName, nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    // The reported lengths leave out the terminator, hence the extra character. One buffer serves
    // both loops: with a longest subkey name of 8 and a longest value name of 12 it holds 13.
    std::vector<wchar_t> buffer(std::max(longestSubkey, longestName) + 1);
    for (DWORD index = 0; index < valueCount; ++index) {
        // The call takes the buffer size and returns the name length in the same variable, so it
        // is set again on each pass.
        DWORD length = static_cast<DWORD>(buffer.size());
        status = RegEnumValueW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        // Fewer values than counted means that some were removed meanwhile, which is no error.
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            return status;
        RegistryValue value;
        status = ReadValue(key, std::wstring(buffer.data(), length), value);
        if (status != ERROR_SUCCESS)
            return status;
        snapshot.values.push_back(std::move(value));
    }
    for (DWORD index = 0; index < subkeyCount; ++index) {
        DWORD length = static_cast<DWORD>(buffer.size());
        status = RegEnumKeyExW(key, index, buffer.data(), &length, nullptr, nullptr, nullptr, nullptr);
        if (status == ERROR_NO_MORE_ITEMS)
            break;
        if (status != ERROR_SUCCESS)
            return status;
        const std::wstring name(buffer.data(), length);
        HKEY opened = nullptr;
        status = RegOpenKeyExW(key, name.c_str(), 0, KEY_READ, &opened);
        if (status != ERROR_SUCCESS)
            return status;
        const tev::RegistryKey subkey(opened);
        RegistryKeySnapshot child;
        status = TakeSnapshot(subkey.get(), child);
        if (status != ERROR_SUCCESS)
            return status;
        snapshot.subkeys.emplace_back(name, std::move(child));
    }
    return ERROR_SUCCESS;
}

// Creates the key or opens it when it still exists, so it also repairs a tree that was deleted
// only in part. A failing value or subkey does not stop the rest: as much as possible is restored,
// and the last error is returned.
LSTATUS RestoreSnapshot(HKEY parent, const std::wstring& name, const RegistryKeySnapshot& snapshot)
{
    HKEY created = nullptr;
    LSTATUS status = RegCreateKeyExW(parent, name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE | KEY_CREATE_SUB_KEY, nullptr, &created, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    const tev::RegistryKey key(created);
    LSTATUS result = ERROR_SUCCESS;
    for (const RegistryValue& value : snapshot.values) {
        status = WriteValue(key.get(), value);
        if (status != ERROR_SUCCESS)
            result = status;
    }
    for (const auto& [subkeyName, subkey] : snapshot.subkeys) {
        status = RestoreSnapshot(key.get(), subkeyName, subkey);
        if (status != ERROR_SUCCESS)
            result = status;
    }
    return result;
}

// Every prefix of a key path, top down: A, A\B, A\B\C.
std::vector<std::wstring> KeyPrefixes(const std::wstring& key)
{
    // For A\B\C the separators at 1 and 3 give A and A\B, and the whole path is added after the
    // loop. An empty part, as in A\\B, adds no prefix of its own. The full key is always the last
    // entry, which RegistryWriteCommand::DoPerform relies on.
    std::vector<std::wstring> prefixes;
    for (size_t position = 0;;) {
        const size_t separator = key.find(L'\\', position);
        if (separator == std::wstring::npos)
            break;
        if (separator > position)
            prefixes.push_back(key.substr(0, separator));
        position = separator + 1;
    }
    prefixes.push_back(key);
    return prefixes;
}

} // namespace

// The base class is initialized before the members, so Subject still sees key and name before they
// are moved from.
RegistryWriteCommand::RegistryWriteCommand(LogAppender& logger, RegistryRoot root, std::wstring key,
                                           std::wstring name, DWORD type, std::vector<BYTE> data,
                                           const char* command)
    : StdCommand(logger, command, Subject(root, key, name)), root(root), key(std::move(key)),
      name(std::move(name)), type(type), data(std::move(data))
{
}

void RegistryWriteCommand::CountShares(const std::wstring& payload)
{
    share = SharedItem(payload, SharedKind::RegistryValue, RegistryValueItem(root, key, name), root.key);
}

bool RegistryWriteCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    const size_t before = queries.size();
    if (restoresPrevious && previous) {
        std::string values;
        TEVAppendSqlText(values, root.name);
        TEVAppendSqlText(values, key);
        TEVAppendSqlText(values, name);
        TEVAppendSqlText(values, std::to_wstring(previous->type));
        TEVAppendSqlText(values, EncodeHex(previous->data));
        queries.push_back({kRegistryRestoreTable, values});
    } else if (keepsValueRow) {
        std::string values;
        TEVAppendSqlText(values, root.name);
        TEVAppendSqlText(values, key);
        TEVAppendSqlText(values, name);
        TEVAppendSqlText(values,
                         std::to_wstring(kRegistryDeleteOwnRow | (name.empty() ? kRegistryDeleteDefaultValue : 0)));
        queries.push_back({kRegistryDeleteTable, values});
    }
    auto keyDeletion = [&](const std::wstring& path) {
        std::string keyValues;
        TEVAppendSqlText(keyValues, root.name);
        TEVAppendSqlText(keyValues, path);
        TEVAppendSqlText(keyValues, L"");
        TEVAppendSqlText(keyValues, std::to_wstring(kRegistryDeleteOwnRow));
        queries.push_back({kRegistryDeleteTable, keyValues});
    };
    if (ownsKey && std::find(createdKeys.begin(), createdKeys.end(), key) == createdKeys.end())
        keyDeletion(key);
    for (auto created = createdKeys.rbegin(); created != createdKeys.rend(); ++created)
        keyDeletion(*created);
    return queries.size() != before;
}

bool RegistryWriteCommand::DoPerform()
{
    createdKeys.clear();
    previous.reset();
    // Key by key, to learn which ones did not exist.
    tev::RegistryKey target;
    for (const std::wstring& prefix : KeyPrefixes(key)) {
        HKEY opened = nullptr;
        DWORD disposition = 0;
        const REGSAM access = prefix.size() == key.size() ? KEY_QUERY_VALUE | KEY_SET_VALUE : KEY_QUERY_VALUE;
        if (!JournalMissingKey(prefix)) {
            DeleteCreatedKeys();
            return false;
        }
        const LSTATUS status = RegCreateKeyExW(root.key, prefix.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                               access, nullptr, &opened, &disposition);
        if (status != ERROR_SUCCESS) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryKeyFailed,
                                          KeyText(root, prefix).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
            DeleteCreatedKeys();
            return false;
        }
        target.reset(opened);
        if (disposition == REG_CREATED_NEW_KEY)
            createdKeys.push_back(prefix);
    }

    RegistryValue old;
    LSTATUS status = ReadValue(target.get(), name, old);
    if (status == ERROR_SUCCESS)
        previous = std::move(old);
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) {
        const Claim claim = ClaimShare(GetLogger(), share, Subject(root, key, name), previous.has_value());
        if (claim == Claim::Failed) {
            target.reset();
            DeleteCreatedKeys();
            previous.reset();
            return false;
        }
        keepsValueRow = claim == Claim::Owned;
        unsigned long error = 0;
        status = JournalRegistryValue(root, key, name, previous ? &*previous : nullptr, error)
            ? WriteValue(target.get(), {name, type, data})
            : static_cast<LSTATUS>(error);
    }
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryWriteFailed, name.c_str(),
                                      KeyText(root, key).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
        target.reset();
        RestoreShare(GetLogger(), share, level::kRollback);
        DeleteCreatedKeys();
        previous.reset();
        return false;
    }
    GetLogger().LogFormatWide(level::kDetail, text::kRegistryWritten, Subject(root, key, name).c_str());
    return true;
}

bool RegistryWriteCommand::DoRollback()
{
    bool result = true;
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(root.key, key.c_str(), 0, KEY_SET_VALUE, &opened);
    if (status == ERROR_SUCCESS) {
        const tev::RegistryKey target(opened);
        status = previous ? WriteValue(target.get(), *previous) : RegDeleteValueW(target.get(), name.c_str());
        if (status == ERROR_FILE_NOT_FOUND && !previous)
            status = ERROR_SUCCESS;
    }
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRegistryRestore, text::kRegistryRestoreFailed,
                                      Subject(root, key, name).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
        result = false;
    }
    result = RestoreShare(GetLogger(), share, level::kRollback) && result;
    return DeleteCreatedKeys() && result;
}

// The old state is held in memory only, so there is nothing to finish.
bool RegistryWriteCommand::DoCommit()
{
    return true;
}

// True means that DoPerform may go on, not that an entry was written: an existing key needs none.
bool RegistryWriteCommand::JournalMissingKey(const std::wstring& prefix)
{
    HKEY existing = nullptr;
    const LSTATUS status = RegOpenKeyExW(root.key, prefix.c_str(), 0, KEY_QUERY_VALUE, &existing);
    if (status == ERROR_SUCCESS) {
        RegCloseKey(existing);
        return true;
    }
    unsigned long error = 0;
    // Errors other than a missing key are passed over here, because RegCreateKeyExW on the same
    // prefix follows and reports its own failure.
    if (status != ERROR_FILE_NOT_FOUND || JournalRegistryKeyCreated(root, prefix, error))
        return true;
    GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kJournalFailed, KeyText(root, prefix).c_str(),
                                  ErrorText(error).c_str());
    return false;
}

// Goes from the deepest key up, since RegDeleteKeyW refuses a key with subkeys. When a key is
// left, its parents hold it and are left as well; that is logged but is no failure. The list is
// cleared at the end, so a second call does nothing.
bool RegistryWriteCommand::DeleteCreatedKeys()
{
    bool result = true;
    for (auto created = createdKeys.rbegin(); created != createdKeys.rend(); ++created) {
        // Another program may have put something below a key made here
        // (a parent such as ...\Uninstall is shared): that, and the key,
        // stay.
        if (KeyHoldsSomething(root.key, *created)) {
            GetLogger().LogFormatWide(level::kLeft, text::kRegistryKeyLeft, KeyText(root, *created).c_str());
            continue;
        }
        const LSTATUS status = RegDeleteKeyW(root.key, created->c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            GetLogger().LogCodeFormatWide(level::kRollback, code::kRegistryRestore, text::kRegistryDeleteFailed,
                                          KeyText(root, *created).c_str(),
                                          ErrorText(static_cast<DWORD>(status)).c_str());
            result = false;
        }
    }
    createdKeys.clear();
    return result;
}

RegistryDeleteCommand::RegistryDeleteCommand(LogAppender& logger, RegistryRoot root, std::wstring key,
                                             std::wstring name, uint32_t flag)
    : StdCommand(logger, kRegistryDeleteName, Subject(root, key, name)), root(root), key(std::move(key)),
      name(std::move(name)), flag(flag)
{
}

void RegistryDeleteCommand::CountShares(const std::wstring& payload)
{
    if (!DeletesKey())
        share = SharedItem(payload, SharedKind::RegistryValue, RegistryValueItem(root, key, name), root.key);
}

// An empty name without the default value flag means the key; with the flag it means the key's
// unnamed value.
bool RegistryDeleteCommand::DeletesKey() const
{
    return name.empty() && (flag & kRegistryDeleteDefaultValue) == 0;
}

bool RegistryDeleteCommand::DoPerform()
{
    deletedValue.reset();
    deletedKey.reset();
    if (DeletesKey())
        return DeleteKey();
    switch (ReleaseShare(GetLogger(), share, Subject(root, key, name))) {
    case Release::Failed: return false;
    case Release::Keep: return true;
    case Release::Delete: break;
    }
    // Failed, it leaves this payload off the list (shared_items.h).
    return DeleteValue();
}

bool RegistryDeleteCommand::DeleteValue()
{
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(root.key, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
    RegistryValue old;
    if (status == ERROR_SUCCESS) {
        const tev::RegistryKey target(opened);
        status = ReadValue(target.get(), name, old);
        unsigned long error = 0;
        if (status == ERROR_SUCCESS && !JournalRegistryValue(root, key, name, &old, error))
            status = static_cast<LSTATUS>(error);
        else if (status == ERROR_SUCCESS)
            status = RegDeleteValueW(target.get(), name.c_str());
    }
    if (status == ERROR_FILE_NOT_FOUND) {
        GetLogger().LogFormatWide(level::kDetail, text::kAlreadyGone, Subject(root, key, name).c_str());
        return true;
    }
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryDeleteFailed,
                                      Subject(root, key, name).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    deletedValue = std::move(old);
    GetLogger().LogFormatWide(level::kDetail, text::kRegistryDeleted, Subject(root, key, name).c_str());
    return true;
}

bool RegistryDeleteCommand::DeleteKey()
{
    RegistryKeySnapshot snapshot;
    {
        HKEY opened = nullptr;
        LSTATUS status = RegOpenKeyExW(root.key, key.c_str(), 0, KEY_READ, &opened);
        if (status == ERROR_FILE_NOT_FOUND) {
            GetLogger().LogFormatWide(level::kDetail, text::kAlreadyGone, KeyText(root, key).c_str());
            return true;
        }
        if (status == ERROR_SUCCESS) {
            const tev::RegistryKey target(opened);
            status = TakeSnapshot(target.get(), snapshot);
        }
        if (status != ERROR_SUCCESS) {
            GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryDeleteFailed,
                                          KeyText(root, key).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
            return false;
        }
    }
    const bool withSubkeys = (flag & kRegistryDeleteSubkeys) != 0;
    const bool holdsSomething = !snapshot.values.empty() || !snapshot.subkeys.empty();
    if (!withSubkeys && (flag & kRegistryDeleteOwnRow) != 0 && holdsSomething) {
        GetLogger().LogFormatWide(level::kLeft, text::kRegistryKeyLeft, KeyText(root, key).c_str());
        return true;
    }
    if (!withSubkeys && !snapshot.subkeys.empty()) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryKeyHasSubkeys,
                                      KeyText(root, key).c_str());
        return false;
    }
    if (unsigned long error = 0; !JournalRegistryTree(root, key, snapshot, error)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryDeleteFailed,
                                      KeyText(root, key).c_str(), ErrorText(error).c_str());
        return false;
    }
    const LSTATUS status = withSubkeys ? RegDeleteTreeW(root.key, key.c_str()) : RegDeleteKeyW(root.key, key.c_str());
    if (status != ERROR_SUCCESS) {
        // A tree may be gone in part.
        RestoreSnapshot(root.key, key, snapshot);
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kRegistryDeleteFailed,
                                      KeyText(root, key).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    deletedKey = std::move(snapshot);
    GetLogger().LogFormatWide(level::kDetail, text::kRegistryKeyDeleted, KeyText(root, key).c_str());
    return true;
}

bool RegistryDeleteCommand::DoRollback()
{
    LSTATUS status = ERROR_SUCCESS;
    if (deletedKey) {
        status = RestoreSnapshot(root.key, key, *deletedKey);
    } else if (deletedValue) {
        HKEY opened = nullptr;
        status = RegCreateKeyExW(root.key, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                                 &opened, nullptr);
        if (status == ERROR_SUCCESS) {
            const tev::RegistryKey target(opened);
            status = WriteValue(target.get(), *deletedValue);
        }
    }
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRegistryRestore, text::kRegistryRestoreFailed,
                                      Subject(root, key, name).c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    deletedKey.reset();
    deletedValue.reset();
    return RestoreShare(GetLogger(), share, level::kRollback);
}

bool RegistryDeleteCommand::DoCommit()
{
    return true;
}

} // namespace stdcommands
