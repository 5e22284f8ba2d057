#pragma once

// What several payloads install alike: a file, a folder, a registry value,
// one element of a list variable such as PATH. Each such item has a list of
// the payloads (their codes) that installed it, one REG_MULTI_SZ value per
// item below the key Software\TEV\Shared (HKCU for what lies in HKCU, the
// user's environment included; HKLM for everything else), as the system's
// SharedDLLs list counts shared files: the item stays until the last payload
// on its list is uninstalled. A list of codes rather than a number, so that
// a reinstall, which writes no second undo row, does not count twice.
//
// An item's list, as the commands move it (ClaimShare, ReleaseShare):
//   none --install of a missing item by P---> {P}      (Join)
//   none --install of a present item--------> none     it was there before
//                                                      any payload: no undo
//                                                      row, and no uninstall
//                                                      removes it
//   {Q} --install by P----------------------> {Q, P}   (Join)
//   {Q, P} --P's deletion-------------------> {Q}      item kept (Leave)
//   {Q} --deletion by anyone not on it------> {Q}      item kept
//   {P} --P's deletion----------------------> none     item deleted (Leave)
//   none --deletion-------------------------> none     item deleted
// The last payload leaves the list also when the deletion then fails: its
// uninstall goes on and the engine keeps the deletion in the common
// uninstall database, whose retry, on no payload's list, must find no list
// to delete the item. So a list names only payloads still installed, but
// those removed without the engine: they keep their place, and what they
// shared stays until someone deletes the item's value by hand. It is never
// guessed that a product is gone.
//
// Each write is journalled as a registry value (old type and data) before it
// is made, so a recovery puts the list back as it was; Restore does the same
// for a rollback.

#include "registry_values.h"

#include "tev/handles.h"
#include "tev/library.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <string>
#include <vector>

namespace stdcommands {

// Which kind of item, a subkey of its own below Software\TEV\Shared.
enum class SharedKind { Path, RegistryValue, ListElement };

class SharedItem {
public:
    // Not counted: no payload code was given.
    SharedItem() = default;
    // `registryRoot`: where the item itself lives, for a registry value or an
    // environment variable (its list lies under HKCU when that is HKCU).
    SharedItem(std::wstring payload, SharedKind kind, std::wstring item, HKEY registryRoot = HKEY_LOCAL_MACHINE);

    bool Counted() const { return !payload.empty(); }

    // Reads the list as it is now; the system's code otherwise.
    bool Read(unsigned long& error);
    // Whether the item has a list, and whether this payload is on it.
    bool Listed() const { return !owners.empty(); }
    bool OwnedByThisPayload() const;
    // Whether a payload other than this one is on the list.
    bool SharedWithOthers() const;

    // Journalled before they write: this payload added (Join), this payload
    // taken off, the value removed when nobody is left (Leave).
    bool Join(unsigned long& error);
    bool Leave(unsigned long& error);
    // Puts back the list as Read found it, once one of the above wrote.
    bool Restore(unsigned long& error);

    // The item and its list, for the log.
    std::wstring Describe() const;

private:
    class OpenStores {
    public:
        static std::shared_ptr<tev::RegistryKey> Find(HKEY root, const std::wstring& key);
        static std::shared_ptr<tev::RegistryKey> Keep(HKEY root, const std::wstring& key, HKEY opened);
        static void Forget(HKEY root, const std::wstring& key, const std::shared_ptr<tev::RegistryKey>& store);

    private:
        static inline std::mutex mutex;
        static inline std::map<std::pair<HKEY, std::wstring>, std::weak_ptr<tev::RegistryKey>> open;
    };

    // An empty list removes the item's value.
    bool Write(const std::vector<std::wstring>& list, unsigned long& error);

    std::wstring payload;
    std::wstring item;
    RegistryRoot root;
    std::wstring key;
    std::vector<std::wstring> owners;  // as Read found them
    // The kind's key, once open, shared with the other items of its kind
    // (OpenStores).
    std::shared_ptr<tev::RegistryKey> store;
    struct Data {
        DWORD type;
        std::vector<BYTE> bytes;
    };
    std::optional<Data> current;  // the item's value as it is now; none: absent
    bool written = false;
};

// The steps' side of a list; each failure is logged here with `subject`.
//
// Before an install changes an item (`present`: whether it is there now):
// Owned when this payload now shares it (or nothing is counted), and the
// step keeps its undo row; Before when it was there before any payload
// installed it, and the step keeps none.
enum class Claim { Owned, Before, Failed };
Claim ClaimShare(LogAppender& logger, SharedItem& share, const std::wstring& subject, bool present);
// Before a deletion: Keep when another payload still shares the item (this
// payload is taken off its list, and the item stays); Delete otherwise, this
// payload taken off the list when it was on it, for good: a deletion that
// then fails does not put it back.
enum class Release { Delete, Keep, Failed };
Release ReleaseShare(LogAppender& logger, SharedItem& share, const std::wstring& subject);
// A rollback's: puts the list back, a failure logged at `level`.
bool RestoreShare(LogAppender& logger, SharedItem& share, int level);

// The item of a registry value, and of one element of a list variable.
std::wstring RegistryValueItem(const RegistryRoot& root, const std::wstring& key, const std::wstring& name);
std::wstring ListElementItem(const std::wstring& variable, const std::wstring& element);

} // namespace stdcommands
