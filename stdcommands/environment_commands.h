#pragma once

#include "command_base.h"
#include "environment_announcement.h"
#include "registry_commands.h"
#include "registry_values.h"
#include "shared_items.h"

#include <cstdint>
#include <list>
#include <optional>
#include <string>

namespace stdcommands {

enum class EnvironmentAction { Set, Append, Prepend };

// The longest value the system keeps for a variable: 32,767 characters
// with the terminating NUL.
inline constexpr size_t kLongestEnvironmentValue = 32766;

// Whether `value` holds %name% (letter case aside), which the system would
// have to expand into itself.
bool NamesVariable(const std::wstring& value, const std::wstring& name);

// "set", "append" or "prepend" in any letter case; empty is "set".
bool ParseEnvironmentAction(const std::wstring& text, EnvironmentAction& action);

// A variable of the user's or the machine's environment, as the registry
// keeps it. Both commands change it in one write and remember the value as
// it was, so a rollback puts back the same type and data, or the absence.
class EnvironmentCommand : public StdCommand {
public:
    EnvironmentCommand(LogAppender& logger, const char* command, RegistryRoot root, std::wstring name,
                       std::wstring separator);

    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

protected:
    struct Change {
        bool remove = false;
        std::wstring value;
    };
    // What the variable becomes, given its text (none: absent); none leaves it.
    virtual std::optional<Change> Decide(const std::optional<std::wstring>& current) = 0;

    const wchar_t* ScopeName() const;
    std::wstring Subject() const;

    RegistryRoot root;
    std::wstring name;
    std::wstring separator;
    std::optional<RegistryValue> previous;  // absent: the variable did not exist
    bool changed = false;

private:
    // Each reports its own failure. The user's environment key may be
    // missing (noUserKey, key null): it is made only for a change.
    bool OpenEnvironment(tev::RegistryKey& key, bool& noUserKey);
    bool ReadVariable(HKEY key, RegistryValue& old, bool& present);
    bool CreateUserEnvironment(tev::RegistryKey& key);

    bool createdKey = false;
    // From the change on, until the command is done with it.
    std::optional<EnvironmentAnnouncement> announcement;
};

// Sets a variable, or adds one element to a list such as PATH.
class EnvironmentVariableCommand : public EnvironmentCommand {
public:
    EnvironmentVariableCommand(LogAppender& logger, RegistryRoot root, std::wstring name, std::wstring value,
                               EnvironmentAction action, std::wstring separator);

    // An appended or prepended element is counted as shared by `payload`
    // (shared_items.h).
    void CountShares(const std::wstring& payload);

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool DoPerform() override;
    bool DoRollback() override;

protected:
    std::optional<Change> Decide(const std::optional<std::wstring>& current) override;

private:
    std::wstring value;
    EnvironmentAction action;
    SharedItem share;
    bool joined = false;  // the element was there, and is shared now
};

// The undo row of EnvironmentVariable: takes out the element it added, or
// puts back what a set replaced, unless the variable changed since.
class EnvironmentUndoCommand : public EnvironmentCommand {
public:
    EnvironmentUndoCommand(LogAppender& logger, RegistryRoot root, std::wstring name, EnvironmentAction action,
                           std::wstring value, std::wstring separator, std::wstring previousText, uint32_t flag);

    // The element of an append or prepend is counted as shared by `payload`.
    void CountShares(const std::wstring& payload);

    bool DoPerform() override;
    bool DoRollback() override;

protected:
    std::optional<Change> Decide(const std::optional<std::wstring>& current) override;

private:
    EnvironmentAction action;
    std::wstring value;
    std::wstring previousText;
    uint32_t flag;
    SharedItem share;
};

} // namespace stdcommands
