/*
 * Keeps a registry list of the payloads that share an installed item, and decides from it whether
 * a command may claim or delete that item. ClaimShare and ReleaseShare start with Read, which
 * fills `owners`, `current` and `store`; Join and Leave derive a new list from `owners` and hand
 * it to Write, which journals the old value before changing it. `owners` stays as Read found it,
 * so that Restore can write it back. OpenStores is common to all items and guarded by a mutex; its
 * weak pointers let items of one kind use one open key.
 */
#include "shared_items.h"

#include "journal_client.h"
#include "messages.h"
#include "registry_commands.h"
#include "text.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace stdcommands {

namespace {

constexpr wchar_t kSharedKey[] = L"Software\\TEV\\Shared";

const wchar_t* KindKey(SharedKind kind)
{
    switch (kind) {
    case SharedKind::Path: return L"Paths";
    case SharedKind::RegistryValue: return L"Registry";
    case SharedKind::ListElement: return L"Lists";
    }
    return L"";
}

// Every ownership test goes through this comparison, so a code listed as "ab1" also counts as
// "AB1".
bool SameCode(const std::wstring& a, const std::wstring& b)
{
    return EqualsIgnoringCase(a, b);
}

// Splits REG_MULTI_SZ data at its NULs. Empty parts are skipped, and with them the NUL that closes
// the list: the five characters A, NUL, B, NUL, NUL give {A, B}.
std::vector<std::wstring> OwnersOf(const RegistryValue& value)
{
    std::vector<std::wstring> list;
    const auto* text = reinterpret_cast<const wchar_t*>(value.data.data());
    // Whole characters only: the division drops an odd last byte.
    const size_t length = value.data.size() / sizeof(wchar_t);
    size_t start = 0;
    // Runs one step past the last character, so that a final string without its NUL is still
    // taken. The test for the end comes first and keeps text[length] from being read.
    for (size_t i = 0; i <= length; ++i) {
        if (i == length || text[i] == L'\0') {
            if (i > start)
                list.emplace_back(text + start, i - start);
            start = i + 1;
        }
    }
    return list;
}

// The reverse of OwnersOf: a NUL after each code and one more for the list, so {A, B} takes five
// characters, 10 bytes. Write does not come here with an empty list; it deletes the value instead.
RegistryValue ValueOf(const std::wstring& name, const std::vector<std::wstring>& list)
{
    RegistryValue value{name, REG_MULTI_SZ, {}};
    std::wstring text;
    for (const std::wstring& each : list)
        text += each + L'\0';
    text += L'\0';
    const auto* bytes = reinterpret_cast<const BYTE*>(text.data());
    value.data.assign(bytes, bytes + text.size() * sizeof(wchar_t));
    return value;
}

// A list of two codes with its ends; a longer one takes a second call.
constexpr size_t kUsualListBytes = 256;

} // namespace

// The kinds' keys open now, by root and path: held while an item uses one,
// so that the commands of one operation share a handle and the next
// operation opens it anew.
std::shared_ptr<tev::RegistryKey> SharedItem::OpenStores::Find(HKEY root, const std::wstring& key)
{
    const std::lock_guard<std::mutex> hold(mutex);
    const auto found = open.find({root, key});
    // lock() gives null for an expired entry, just as for a missing one, and the caller then opens
    // the key itself.
    return found == open.end() ? nullptr : found->second.lock();
}

// Entries that no item uses any more are swept out first, which keeps the map from growing. If two
// threads both missed in Find, the later one replaces the entry and the earlier handle lives on
// with its own item.
std::shared_ptr<tev::RegistryKey> SharedItem::OpenStores::Keep(HKEY root, const std::wstring& key, HKEY opened)
{
    auto store = std::make_shared<tev::RegistryKey>(opened);
    const std::lock_guard<std::mutex> hold(mutex);
    for (auto each = open.begin(); each != open.end();)
        each = each->second.expired() ? open.erase(each) : std::next(each);
    open[{root, key}] = store;
    return store;
}

// Compares the store before erasing: another thread may already have put a fresh handle under this
// key, and that entry has to stay.
void SharedItem::OpenStores::Forget(HKEY root, const std::wstring& key, const std::shared_ptr<tev::RegistryKey>& store)
{
    const std::lock_guard<std::mutex> hold(mutex);
    const auto found = open.find({root, key});
    if (found != open.end() && found->second.lock() == store)
        open.erase(found);
}

// HKLM, Software\A and B give HKLM\Software\A\\B, which stays distinct from the unnamed value of
// key Software\A\B, HKLM\Software\A\B\\.
std::wstring RegistryValueItem(const RegistryRoot& root, const std::wstring& key, const std::wstring& name)
{
    // A key path has no empty part, so the first "\\" ends it.
    return std::wstring(root.name) + L"\\" + key + L"\\\\" + name;
}

std::wstring ListElementItem(const std::wstring& variable, const std::wstring& element)
{
    // A variable's name cannot hold "=".
    return variable + L"=" + element;
}

// For SharedKind::Path the key becomes Software\TEV\Shared\Paths. Any root other than HKCU puts
// the list under HKLM.
SharedItem::SharedItem(std::wstring payload, SharedKind kind, std::wstring item, HKEY registryRoot)
    : payload(std::move(payload)), item(std::move(item)),
      key(std::wstring(kSharedKey) + L"\\" + KindKey(kind))
{
    ParseRegistryRoot(registryRoot == HKEY_CURRENT_USER ? L"HKCU" : L"HKLM", root);
}

// True with an empty list when either the kind's key or the item's value is missing; only other
// errors make it false.
bool SharedItem::Read(unsigned long& error)
{
    owners.clear();
    // A new reading starts afresh: Restore no longer undoes a write made before it.
    written = false;
    store.reset();
    current.reset();
    for (int attempt = 0;; ++attempt) {
        // Kept open for the write that usually follows, and shared with the
        // other items of the same kind: two registry calls fewer for each
        // file of a large install.
        store = OpenStores::Find(root.key, key);
        LSTATUS status = ERROR_SUCCESS;
        if (!store) {
            HKEY opened = nullptr;
            status = RegOpenKeyExW(root.key, key.c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
            // No key means no list. `store` stays null, which tells Write to create the key.
            if (status == ERROR_FILE_NOT_FOUND)
                return true;
            if (status == ERROR_SUCCESS)
                store = OpenStores::Keep(root.key, key, opened);
        }
        if (status == ERROR_SUCCESS) {
            RegistryValue value;
            // Room for a list of a few codes: read in one call, not two.
            value.data.resize(kUsualListBytes);
            status = ReadValue(store->get(), item, value);
            // Someone deleted the key since it was opened: opened anew once.
            if (status == ERROR_KEY_DELETED && attempt == 0) {
                // Without this, Find would return the same dead handle on the second pass for as
                // long as another item holds it.
                OpenStores::Forget(root.key, key, store);
                store.reset();
                continue;
            }
            if (status == ERROR_FILE_NOT_FOUND)
                return true;
            // A value of another type is not a list; failing here keeps Join and Leave from
            // overwriting it.
            if (status == ERROR_SUCCESS && value.type != REG_MULTI_SZ)
                status = ERROR_INVALID_DATA;
            if (status == ERROR_SUCCESS) {
                // Has to come before the next line, which moves the bytes out of `value`.
                owners = OwnersOf(value);
                current = Data{value.type, std::move(value.data)};
                return true;
            }
        }
        error = static_cast<unsigned long>(status);
        return false;
    }
}

bool SharedItem::OwnedByThisPayload() const
{
    return std::any_of(owners.begin(), owners.end(), [&](const std::wstring& each) { return SameCode(each, payload); });
}

bool SharedItem::SharedWithOthers() const
{
    return std::any_of(owners.begin(), owners.end(), [&](const std::wstring& each) { return !SameCode(each, payload); });
}

// When the payload is already listed nothing is written and `written` stays as it was, so a
// rollback does not take away a place it held before.
bool SharedItem::Join(unsigned long& error)
{
    if (OwnedByThisPayload())
        return true;
    std::vector<std::wstring> list = owners;
    list.push_back(payload);
    return Write(list, error);
}

// Drops every matching entry, so a code listed twice is gone entirely. {P} becomes an empty list,
// for which Write deletes the value.
bool SharedItem::Leave(unsigned long& error)
{
    std::vector<std::wstring> list;
    for (const std::wstring& each : owners) {
        if (!SameCode(each, payload))
            list.push_back(each);
    }
    return Write(list, error);
}

// Goes through Write, so the putting back is journalled as well. When Read found no list, `owners`
// is empty and the value that Join made is deleted.
bool SharedItem::Restore(unsigned long& error)
{
    if (!written)
        return true;
    if (!Write(owners, error))
        return false;
    // Write has just set this to true. It is cleared only after success, so a failed restore can
    // be tried again.
    written = false;
    return true;
}

std::wstring SharedItem::Describe() const
{
    std::wstring text = item + L" (shared by";
    for (const std::wstring& each : owners)
        text += L" " + each;
    return text + L")";
}

bool SharedItem::Write(const std::vector<std::wstring>& list, unsigned long& error)
{
    const std::optional<RegistryValue> value =
        list.empty() ? std::nullopt : std::optional(ValueOf(item, list));
    // Nothing stored and nothing to store: no key is created, and Restore has nothing to undo.
    if (!current && !value)
        return true;
    LSTATUS status = ERROR_SUCCESS;
    if (!store) {
        // The store's keys stay once made: they are the engine's, like the
        // system's SharedDLLs key.
        std::vector<std::wstring> prefixes;
        // Collects Software, Software\TEV and Software\TEV\Shared for a key such as
        // Software\TEV\Shared\Paths; the whole key follows, so parents are journalled before their
        // children.
        for (size_t at = key.find(L'\\'); at != std::wstring::npos; at = key.find(L'\\', at + 1))
            prefixes.push_back(key.substr(0, at));
        prefixes.push_back(key);
        for (const std::wstring& prefix : prefixes) {
            HKEY existing = nullptr;
            // A level that opens is already there and needs no journal entry. The others get
            // theirs before RegCreateKeyExW makes all of them in one call.
            if (RegOpenKeyExW(root.key, prefix.c_str(), 0, KEY_QUERY_VALUE, &existing) == ERROR_SUCCESS)
                RegCloseKey(existing);
            else if (!JournalRegistryKeyCreated(root, prefix, error))
                return false;
        }
        HKEY created = nullptr;
        status = RegCreateKeyExW(root.key, key.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                 KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &created, nullptr);
        if (status != ERROR_SUCCESS) {
            error = static_cast<unsigned long>(status);
            return false;
        }
        store = OpenStores::Keep(root.key, key, created);
    }
    // The journal takes the value as it is now: as Read found it, or as the
    // last write left it (the operation lock keeps everyone else out).
    const RegistryValue now = current ? RegistryValue{item, current->type, current->bytes} : RegistryValue{};
    if (!JournalRegistryValue(root, key, item, current ? &now : nullptr, error))
        return false;
    // The test at the top leaves the deletion only for a value that exists.
    status = value ? WriteValue(store->get(), *value) : RegDeleteValueW(store->get(), item.c_str());
    if (status != ERROR_SUCCESS) {
        error = static_cast<unsigned long>(status);
        return false;
    }
    // Follows what was just written, so that a later Restore journals this value and not the one
    // Read found.
    current.reset();
    if (value)
        current = Data{value->type, value->data};
    written = true;
    return true;
}

Claim ClaimShare(LogAppender& logger, SharedItem& share, const std::wstring& subject, bool present)
{
    if (!share.Counted())
        return Claim::Owned;
    unsigned long error = 0;
    if (!share.Read(error)) {
        logger.LogCodeFormatWide(level::kFailed, code::kRegistry, text::kSharedRead, subject.c_str(),
                                 ErrorText(error).c_str());
        return Claim::Failed;
    }
    // Only an item without a list stops here. With {Q} the payload joins, whether the item is
    // present or not.
    if (present && !share.Listed()) {
        logger.LogFormatWide(level::kDetail, text::kSharedBefore, subject.c_str());
        return Claim::Before;
    }
    if (share.Join(error))
        return Claim::Owned;
    logger.LogCodeFormatWide(level::kFailed, code::kRegistry, text::kSharedWrite, subject.c_str(),
                             ErrorText(error).c_str());
    return Claim::Failed;
}

// With {Q, P}, P leaves and the answer is Keep; with {P} or no list it is Delete.
Release ReleaseShare(LogAppender& logger, SharedItem& share, const std::wstring& subject)
{
    if (!share.Counted())
        return Release::Delete;
    unsigned long error = 0;
    if (!share.Read(error)) {
        logger.LogCodeFormatWide(level::kFailed, code::kRegistry, text::kSharedRead, subject.c_str(),
                                 ErrorText(error).c_str());
        return Release::Failed;
    }
    const bool others = share.SharedWithOthers();
    const std::wstring described = share.Describe();
    // A payload that is not on the list writes nothing; `others` alone then decides.
    if (share.OwnedByThisPayload() && !share.Leave(error)) {
        logger.LogCodeFormatWide(level::kFailed, code::kRegistry, text::kSharedWrite, subject.c_str(),
                                 ErrorText(error).c_str());
        return Release::Failed;
    }
    if (!others)
        return Release::Delete;
    logger.LogFormatWide(level::kLeft, text::kSharedKept, subject.c_str(), described.c_str());
    return Release::Keep;
}

// There is no subject here, so the log line names the item through Describe.
bool RestoreShare(LogAppender& logger, SharedItem& share, int level)
{
    unsigned long error = 0;
    if (share.Restore(error))
        return true;
    logger.LogCodeFormatWide(level, code::kRegistryRestore, text::kSharedRestore, share.Describe().c_str(),
                             ErrorText(error).c_str());
    return false;
}

} // namespace stdcommands
