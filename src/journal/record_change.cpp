// TEVJournalRecordChange: how command libraries write to the journal.

#include "filesystem/restart_operations.h"
#include "journal/entry_checks.h"
#include "journal/journal.h"
#include "journal/moved_identity.h"

#include "tev/api.h"

#include <string>

namespace {

std::wstring Text(const wchar_t* text)
{
    return text == nullptr ? std::wstring() : std::wstring(text);
}

bool ToEntry(const TEVJournalChange& change, journal::Journal& journal, journal::Entry& entry)
{
    const std::wstring root = std::to_wstring(change.root);
    switch (change.kind) {
    case TEVJournalFileCreated: entry = {journal::kFile, {Text(change.path)}}; break;
    case TEVJournalFolderCreated: entry = {journal::kFolder, {Text(change.path)}}; break;
    case TEVJournalMovedAside: {
        if (change.backup == nullptr)
            return false;
        entry = {journal::kMoved, {Text(change.path), Text(change.backup)}};
        // Read here, just before the library moves it: what a recovery
        // finds in the backup's place must be this. Through the library's
        // handle when it gives one: opening the file again would cost more
        // than the move under Wine.
        const HANDLE object = change.size >= sizeof(TEVJournalChange) ? change.object : nullptr;
        if (MovedIdentity identity; change.path != nullptr
            && ReadMovedIdentity(change.path, journal.HashesWhatIsMovedOn(change.path), identity, object)) {
            const std::vector<std::wstring> fields = MovedIdentityFields(identity);
            entry.fields.insert(entry.fields.end(), fields.begin(), fields.end());
        }
        break;
    }
    case TEVJournalRegistryValue:
        if (change.valueSize != 0 && change.valueData == nullptr)
            return false;
        entry = {journal::kValue,
                 {root, Text(change.path), Text(change.valueName), change.valueExisted != 0 ? L"1" : L"0",
                  std::to_wstring(change.valueType), journal::ToHex(change.valueData, change.valueSize)}};
        break;
    case TEVJournalRegistryKeyCreated: entry = {journal::kKeyCreated, {root, Text(change.path)}}; break;
    case TEVJournalRegistryKeyDeleted: entry = {journal::kKeyDeleted, {root, Text(change.path)}}; break;
    case TEVJournalUnrecoverable: entry = {journal::kUnrecoverable, {Text(change.path)}}; break;
    case TEVJournalRestartScheduled: entry = {journal::kAtRestart, {Text(change.path), Text(change.backup)}}; break;
    case TEVJournalRestartCancelled:
        entry = {journal::kAtRestartTakenBack, {Text(change.path), Text(change.backup)}};
        break;
    default: return false;
    }
    if (change.path == nullptr || change.path[0] == L'\0')
        return false;
    // What a recovery would refuse to act on is refused now, before the
    // change is made, rather than found when it is too late.
    switch (change.kind) {
    case TEVJournalFileCreated:
    case TEVJournalFolderCreated: return journal::IsSoundPath(entry.fields[0]);
    case TEVJournalMovedAside: return journal::IsSoundPath(entry.fields[0]) && journal::IsSoundPath(entry.fields[1]);
    case TEVJournalRestartScheduled:
    case TEVJournalRestartCancelled:
        return journal::IsSoundPath(entry.fields[0])
            && (entry.fields[1].empty() || journal::IsSoundPath(entry.fields[1]));
    case TEVJournalRegistryValue:
    case TEVJournalRegistryKeyCreated:
    case TEVJournalRegistryKeyDeleted: return journal::IsSoundRegistryKey(entry.fields[0], entry.fields[1]);
    default: return true;
    }
}

} // namespace

extern "C" TEV_API int32_t TEVJournalRecordChange(const TEVJournalChange* change)
{
    if (change == nullptr || change->size < kTEVJournalChangeFirstSize)
        return ERROR_INVALID_PARAMETER;
    // Without a journal the operation still has to say that it needs a restart.
    if (change->kind == TEVJournalRestartScheduled && change->path != nullptr)
        NoteRestartOperation(change->path, Text(change->backup));
    journal::Journal* current = journal::CurrentJournal();
    if (current == nullptr || !current->IsOpen())
        return TEVJournalNotKept;
    journal::Entry entry;
    if (!ToEntry(*change, *current, entry))
        return ERROR_INVALID_PARAMETER;
    return static_cast<int32_t>(current->Append(entry));
}
