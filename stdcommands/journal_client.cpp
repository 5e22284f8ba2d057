#include "journal_client.h"

#include "tev/change_journal.h"

#include <windows.h>

namespace stdcommands {

namespace {

// An engine that keeps no journal counts as success, so changes go ahead without one. Any other
// answer is passed on as the error code; on success `error` is not touched.
bool Record(const TEVJournalChange& change, unsigned long& error)
{
    const int32_t answer = TEVRecordJournalChange(change);
    if (answer == TEVJournalWritten || answer == TEVJournalNotKept)
        return true;
    error = static_cast<unsigned long>(answer);
    return false;
}

// A predefined key such as HKEY_LOCAL_MACHINE is a number in a pointer's clothes. A 64-bit process
// holds it sign-extended as 0xFFFFFFFF80000002; the cast keeps 0x80000002, the same as in a 32-bit
// one.
uint32_t RootNumber(const RegistryRoot& root)
{
    return static_cast<uint32_t>(reinterpret_cast<ULONG_PTR>(root.key));
}

} // namespace

bool JournalFileCreated(const std::wstring& path, unsigned long& error)
{
    // The braces initialise every field, so those this kind of change does not set hold no
    // leftover bytes.
    TEVJournalChange change{};
    change.kind = TEVJournalFileCreated;
    change.path = path.c_str();
    return Record(change, error);
}

bool JournalFolderCreated(const std::wstring& path, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalFolderCreated;
    change.path = path.c_str();
    return Record(change, error);
}

bool JournalMovedAside(const std::wstring& path, const std::wstring& backup, HANDLE object, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalMovedAside;
    change.path = path.c_str();
    change.backup = backup.c_str();
    change.object = object;
    return Record(change, error);
}

bool JournalRegistryValue(const RegistryRoot& root, const std::wstring& key, const std::wstring& name,
                          const RegistryValue* old, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalRegistryValue;
    change.root = RootNumber(root);
    change.path = key.c_str();
    change.valueName = name.c_str();
    // An existing value with no data still sets valueExisted, with size 0, which keeps it apart
    // from a value that was not there.
    if (old != nullptr) {
        change.valueExisted = 1;
        change.valueType = old->type;
        change.valueData = old->data.data();
        change.valueSize = static_cast<uint32_t>(old->data.size());
    }
    return Record(change, error);
}

bool JournalRestartScheduled(const std::wstring& path, const std::wstring& newPath, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalRestartScheduled;
    change.path = path.c_str();
    change.backup = newPath.empty() ? nullptr : newPath.c_str();
    return Record(change, error);
}

bool JournalRestartTakenBack(const std::wstring& path, const std::wstring& newPath, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalRestartCancelled;
    change.path = path.c_str();
    change.backup = newPath.empty() ? nullptr : newPath.c_str();
    return Record(change, error);
}

bool JournalUnrecoverable(const std::wstring& what, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalUnrecoverable;
    change.path = what.c_str();
    return Record(change, error);
}

bool JournalRegistryKeyCreated(const RegistryRoot& root, const std::wstring& key, unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalRegistryKeyCreated;
    change.root = RootNumber(root);
    change.path = key.c_str();
    return Record(change, error);
}

// Parents come before what they hold: for key X with value v and subkey Y the entries are X, v of
// X, then X\Y and its content. The first failure stops the walk, and entries already written stay
// in the journal.
bool JournalRegistryTree(const RegistryRoot& root, const std::wstring& key, const RegistryKeySnapshot& snapshot,
                         unsigned long& error)
{
    TEVJournalChange change{};
    change.kind = TEVJournalRegistryKeyDeleted;
    change.root = RootNumber(root);
    change.path = key.c_str();
    if (!Record(change, error))
        return false;
    // The snapshot's values are passed as the old ones, since they are what the deletion will take
    // away.
    for (const RegistryValue& value : snapshot.values)
        if (!JournalRegistryValue(root, key, value.name, &value, error))
            return false;
    for (const auto& [name, subkey] : snapshot.subkeys)
        if (!JournalRegistryTree(root, key + L"\\" + name, subkey, error))
            return false;
    return true;
}

} // namespace stdcommands
