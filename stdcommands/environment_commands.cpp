#include "environment_commands.h"

#include "journal_client.h"
#include "messages.h"
#include "tev/std_commands.h"
#include "tev/handles.h"
#include "text.h"

#include <vector>

namespace stdcommands {

namespace {

constexpr char kEnvironmentVariableName[] = "EnvironmentVariable";
constexpr char kEnvironmentUndoName[] = "EnvironmentUndo";
constexpr char kEnvironmentUndoTable[] = "EnvironmentUndo";
constexpr wchar_t kUserKey[] = L"Environment";
constexpr wchar_t kMachineKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";

// Every root other than HKEY_LOCAL_MACHINE is treated as the user's, here and in all that follows
// from it.
bool IsMachine(const RegistryRoot& root)
{
    return root.key == HKEY_LOCAL_MACHINE;
}

const wchar_t* EnvironmentKey(const RegistryRoot& root)
{
    return IsMachine(root) ? kMachineKey : kUserKey;
}

const wchar_t* ActionName(EnvironmentAction action)
{
    switch (action) {
    case EnvironmentAction::Set: return L"set";
    case EnvironmentAction::Append: return L"append";
    case EnvironmentAction::Prepend: return L"prepend";
    }
    return L"";
}

// Registry text may come with or without its terminator, or with several, so all trailing nulls
// are cut. An odd last byte is dropped by the division: 7 bytes give 3 characters.
std::wstring TextOf(const std::vector<BYTE>& data)
{
    std::wstring text(reinterpret_cast<const wchar_t*>(data.data()), data.size() / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

// Adds one character for the terminator, which registry text is expected to carry: "ab" becomes 3
// characters, 6 bytes.
std::vector<BYTE> DataOf(const std::wstring& text)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

// Every element, empty ones too: joining them with the separator gives the text back.
std::vector<std::wstring> Elements(const std::wstring& text, const std::wstring& separator)
{
    // With ";" the text "a;;b" gives "a", "" and "b", and an empty text gives one empty element,
    // so the result has at least one entry. The separator must not be empty: find would then match
    // at `start` again and again and the loop would not end.
    std::vector<std::wstring> elements;
    size_t start = 0;
    for (size_t found; (found = text.find(separator, start)) != std::wstring::npos; start = found + separator.size())
        elements.push_back(text.substr(start, found - start));
    elements.push_back(text.substr(start));
    return elements;
}

std::wstring Joined(const std::vector<std::wstring>& elements, const std::wstring& separator)
{
    std::wstring text;
    for (size_t i = 0; i < elements.size(); ++i)
        text += (i == 0 ? L"" : separator) + elements[i];
    return text;
}

// Compares whole elements, so C:\bin is not taken as present because C:\bin2 is. Nothing is
// normalised except letter case; a trailing backslash makes a different element.
bool HoldsElement(const std::wstring& text, const std::wstring& separator, const std::wstring& element)
{
    for (const std::wstring& each : Elements(text, separator)) {
        if (EqualsIgnoringCase(each, element))
            return true;
    }
    return false;
}

} // namespace

bool NamesVariable(const std::wstring& value, const std::wstring& name)
{
    const std::wstring reference = L"%" + name + L"%";
    for (size_t at = value.find(L'%'); at != std::wstring::npos && at + reference.size() <= value.size();
         at = value.find(L'%', at + 1)) {
        if (EqualsIgnoringCase(value.substr(at, reference.size()), reference))
            return true;
    }
    return false;
}

// Accepts the words ActionName gives, which are also those written into the undo row, so a row
// reads back as the same action. `action` is left untouched when the result is false.
bool ParseEnvironmentAction(const std::wstring& text, EnvironmentAction& action)
{
    for (const EnvironmentAction candidate :
         {EnvironmentAction::Set, EnvironmentAction::Append, EnvironmentAction::Prepend}) {
        if (EqualsIgnoringCase(text, ActionName(candidate)) || (text.empty() && candidate == EnvironmentAction::Set)) {
            action = candidate;
            return true;
        }
    }
    return false;
}

// The base class is initialised first, so it still sees the full `name` parameter; the member then
// takes the text over by move.
EnvironmentCommand::EnvironmentCommand(LogAppender& logger, const char* command, RegistryRoot root, std::wstring name,
                                       std::wstring separator)
    : StdCommand(logger, command, std::wstring(IsMachine(root) ? L"machine " : L"user ") + name), root(root),
      name(std::move(name)), separator(std::move(separator))
{
}

const wchar_t* EnvironmentCommand::ScopeName() const
{
    return IsMachine(root) ? L"machine" : L"user";
}

std::wstring EnvironmentCommand::Subject() const
{
    return std::wstring(ScopeName()) + L" " + name;
}

bool EnvironmentCommand::OpenEnvironment(tev::RegistryKey& key, bool& noUserKey)
{
    HKEY opened = nullptr;
    const LSTATUS status =
        RegOpenKeyExW(root.key, EnvironmentKey(root), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &opened);
    // A user without an environment of their own yet gets one, but only
    // when there is something to put into it.
    noUserKey = status == ERROR_FILE_NOT_FOUND && !IsMachine(root);
    if (status != ERROR_SUCCESS && !noUserKey) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kEnvironmentKeyFailed, ScopeName(),
                                      ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    key.reset(opened);
    return true;
}

bool EnvironmentCommand::ReadVariable(HKEY key, RegistryValue& old, bool& present)
{
    const LSTATUS status = key == nullptr ? ERROR_FILE_NOT_FOUND : ReadValue(key, name, old);
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kEnvironmentReadFailed, Subject().c_str(),
                                      ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    present = status == ERROR_SUCCESS;
    if (present && old.type != REG_SZ && old.type != REG_EXPAND_SZ) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kEnvironmentNotText, Subject().c_str(),
                                      static_cast<unsigned long>(old.type));
        return false;
    }
    return true;
}

bool EnvironmentCommand::CreateUserEnvironment(tev::RegistryKey& key)
{
    HKEY opened = nullptr;
    DWORD disposition = 0;
    const LSTATUS status = RegCreateKeyExW(root.key, kUserKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &opened, &disposition);
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kEnvironmentKeyFailed, ScopeName(),
                                      ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    key.reset(opened);
    createdKey = disposition == REG_CREATED_NEW_KEY;
    return true;
}

bool EnvironmentCommand::DoPerform()
{
    changed = false;
    createdKey = false;
    previous.reset();
    tev::RegistryKey key;
    bool noUserKey = false;
    if (!OpenEnvironment(key, noUserKey))
        return false;
    RegistryValue old;
    bool present = false;
    if (!ReadVariable(key.get(), old, present))
        return false;
    const std::optional<std::wstring> current = present ? std::optional(TextOf(old.data)) : std::nullopt;
    const std::optional<Change> change = Decide(current);
    if (!change || (change->remove && !present))
        return true;
    if (change->value.size() > kLongestEnvironmentValue) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kEnvironmentTooLong, Subject().c_str(),
                                      static_cast<unsigned long>(change->value.size()),
                                      static_cast<unsigned long>(kLongestEnvironmentValue));
        return false;
    }
    unsigned long journalError = 0;
    if ((noUserKey && !JournalRegistryKeyCreated(root, kUserKey, journalError))
        || !JournalRegistryValue(root, EnvironmentKey(root), name, present ? &old : nullptr, journalError)) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kJournalFailed, Subject().c_str(),
                                      ErrorText(journalError).c_str());
        return false;
    }
    if (noUserKey && !CreateUserEnvironment(key))
        return false;

    LSTATUS status = ERROR_SUCCESS;
    if (change->remove) {
        status = RegDeleteValueW(key.get(), name.c_str());
    } else {
        // A new variable that names others must have them expanded.
        const DWORD type = present ? old.type
            : change->value.find(L'%') != std::wstring::npos ? REG_EXPAND_SZ
                                                             : REG_SZ;
        status = WriteValue(key.get(), {name, type, DataOf(change->value)});
    }
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kFailed, code::kRegistry, text::kEnvironmentWriteFailed, Subject().c_str(),
                                      ErrorText(static_cast<DWORD>(status)).c_str());
        key.reset();
        if (createdKey)
            RegDeleteKeyW(root.key, kUserKey);
        createdKey = false;
        return false;
    }
    if (present)
        previous = std::move(old);
    changed = true;
    announcement.emplace();
    if (change->remove)
        GetLogger().LogFormatWide(level::kDetail, text::kEnvironmentRemoved, Subject().c_str());
    else
        GetLogger().LogFormatWide(level::kDetail, text::kEnvironmentSet, Subject().c_str(), change->value.c_str());
    return true;
}

bool EnvironmentCommand::DoRollback()
{
    if (!changed)
        return true;
    HKEY opened = nullptr;
    LSTATUS status = RegOpenKeyExW(root.key, EnvironmentKey(root), 0, KEY_SET_VALUE, &opened);
    if (status == ERROR_SUCCESS) {
        const tev::RegistryKey key(opened);
        status = previous ? WriteValue(key.get(), *previous) : RegDeleteValueW(key.get(), name.c_str());
        if (status == ERROR_FILE_NOT_FOUND && !previous)
            status = ERROR_SUCCESS;
    }
    // Variables another program set since the key was made stay, and the key with them.
    if (status == ERROR_SUCCESS && createdKey) {
        if (!KeyHoldsSomething(root.key, kUserKey))
            status = RegDeleteKeyW(root.key, kUserKey);
        createdKey = false;
    }
    announcement.reset();
    if (status != ERROR_SUCCESS) {
        GetLogger().LogCodeFormatWide(level::kRollback, code::kRegistryRestore, text::kEnvironmentRestoreFailed,
                                      Subject().c_str(), ErrorText(static_cast<DWORD>(status)).c_str());
        return false;
    }
    changed = false;
    previous.reset();
    return true;
}

bool EnvironmentCommand::DoCommit()
{
    announcement.reset();
    return true;
}

EnvironmentVariableCommand::EnvironmentVariableCommand(LogAppender& logger, RegistryRoot root, std::wstring name,
                                                       std::wstring value, EnvironmentAction action,
                                                       std::wstring separator)
    : EnvironmentCommand(logger, kEnvironmentVariableName, root, std::move(name), std::move(separator)),
      value(std::move(value)), action(action)
{
}

std::optional<EnvironmentCommand::Change> EnvironmentVariableCommand::Decide(const std::optional<std::wstring>& current)
{
    // An empty variable is treated like an absent one, so an appended element does not get a
    // separator in front of it.
    if (!current || current->empty())
        return Change{false, value};
    if (action == EnvironmentAction::Set) {
        // A set compares exactly, so a change in letter case alone is still written, unlike the
        // list actions, which ignore case.
        if (*current == value)
            return std::nullopt;
        return Change{false, value};
    }
    // An element that is already there was not added by this command. No change means no undo row,
    // so an uninstall leaves it in place.
    if (HoldsElement(*current, separator, value)) {
        GetLogger().LogFormatWide(level::kDetail, text::kEnvironmentHolds, Subject().c_str(), value.c_str());
        return std::nullopt;
    }
    // With ";" and the value C:\b, the text C:\a becomes C:\a;C:\b for an append and C:\b;C:\a for
    // a prepend.
    return Change{false, action == EnvironmentAction::Append ? *current + separator + value : value + separator + *current};
}

void EnvironmentVariableCommand::CountShares(const std::wstring& payload)
{
    if (action != EnvironmentAction::Set)
        share = SharedItem(payload, SharedKind::ListElement, ListElementItem(name, value), root.key);
}

bool EnvironmentVariableCommand::DoPerform()
{
    joined = false;
    if (!share.Counted())
        return EnvironmentCommand::DoPerform();
    // The element is added unless it is there: whether it was is known
    // only once the variable is read, so its list is claimed after.
    if (!EnvironmentCommand::DoPerform())
        return false;
    const std::wstring subject = Subject() + L" " + value;
    const Claim claim = ClaimShare(GetLogger(), share, subject, !changed);
    if (claim == Claim::Failed) {
        EnvironmentCommand::DoRollback();
        return false;
    }
    joined = !changed && claim == Claim::Owned;
    return true;
}

bool EnvironmentVariableCommand::DoRollback()
{
    const bool restored = RestoreShare(GetLogger(), share, level::kRollback);
    joined = false;
    return EnvironmentCommand::DoRollback() && restored;
}

bool EnvironmentVariableCommand::GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries)
{
    if (!changed && !joined)
        return false;
    std::string values;
    TEVAppendSqlText(values, ScopeName());
    TEVAppendSqlText(values, name);
    TEVAppendSqlText(values, ActionName(action));
    TEVAppendSqlText(values, value);
    TEVAppendSqlText(values, separator);
    TEVAppendSqlText(values, previous ? TextOf(previous->data) : L"");
    // A payload that found the element there found the variable there too.
    TEVAppendSqlText(values, std::to_wstring(changed && !previous ? kEnvironmentWasAbsent : 0));
    queries.push_back({kEnvironmentUndoTable, values});
    return true;
}

EnvironmentUndoCommand::EnvironmentUndoCommand(LogAppender& logger, RegistryRoot root, std::wstring name,
                                               EnvironmentAction action, std::wstring value, std::wstring separator,
                                               std::wstring previousText, uint32_t flag)
    : EnvironmentCommand(logger, kEnvironmentUndoName, root, std::move(name), std::move(separator)), action(action),
      value(std::move(value)), previousText(std::move(previousText)), flag(flag)
{
}

void EnvironmentUndoCommand::CountShares(const std::wstring& payload)
{
    if (action != EnvironmentAction::Set)
        share = SharedItem(payload, SharedKind::ListElement, ListElementItem(name, value), root.key);
}

bool EnvironmentUndoCommand::DoPerform()
{
    switch (ReleaseShare(GetLogger(), share, Subject() + L" " + value)) {
    case Release::Failed: return false;
    case Release::Keep: return true;
    case Release::Delete: break;
    }
    // Failed, it leaves this payload off the list (shared_items.h).
    return EnvironmentCommand::DoPerform();
}

bool EnvironmentUndoCommand::DoRollback()
{
    const bool restored = RestoreShare(GetLogger(), share, level::kRollback);
    return EnvironmentCommand::DoRollback() && restored;
}

std::optional<EnvironmentCommand::Change> EnvironmentUndoCommand::Decide(const std::optional<std::wstring>& current)
{
    const bool wasAbsent = (flag & kEnvironmentWasAbsent) != 0;
    if (!current) {
        GetLogger().LogFormatWide(level::kDetail, text::kAlreadyGone, Subject().c_str());
        return std::nullopt;
    }
    if (action == EnvironmentAction::Set) {
        // The previous text goes back only if the variable still holds exactly what the install
        // set. Any other text, even one differing just in case, was written since and is left
        // alone.
        if (*current != value) {
            GetLogger().LogFormatWide(level::kLeft, text::kEnvironmentChangedSince, Subject().c_str());
            return std::nullopt;
        }
        return wasAbsent ? Change{true, L""} : Change{false, previousText};
    }
    // The element the install added: the last of its kind for an append,
    // the first for a prepend, whatever was added around it since.
    std::vector<std::wstring> elements = Elements(*current, separator);
    auto matches = [&](const std::wstring& each) { return EqualsIgnoringCase(each, value); };
    std::optional<size_t> found;
    for (size_t i = 0; i < elements.size(); ++i) {
        // A prepend keeps its first match, while an append lets later matches replace it. For
        // value "a" in "x;a;b;a" a prepend takes index 1 and an append index 3.
        if (matches(elements[i]) && (!found || action == EnvironmentAction::Append))
            found = i;
    }
    if (!found) {
        GetLogger().LogFormatWide(level::kDetail, text::kEnvironmentElementGone, Subject().c_str(), value.c_str());
        return std::nullopt;
    }
    elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(*found));
    // The list is empty here when the added element was all it held. The variable is then removed
    // if the install created it, or else left as empty text.
    if (elements.empty())
        return wasAbsent ? Change{true, L""} : Change{false, L""};
    return Change{false, Joined(elements, separator)};
}

} // namespace stdcommands
