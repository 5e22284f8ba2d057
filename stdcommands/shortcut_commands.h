#pragma once

#include "command_base.h"
#include "moved_aside.h"

#include <list>
#include <string>

namespace stdcommands {

struct ShortcutSettings {
    std::wstring target;
    std::wstring arguments;
    std::wstring workingFolder;
    std::wstring icon;
    int iconIndex = 0;
    std::wstring description;
};

// A shell link (.lnk) written through IShellLinkW and IPersistFile. A file
// already at its path is moved aside and put back by a rollback.
class CreateShortcutCommand : public StdCommand {
public:
    CreateShortcutCommand(LogAppender& logger, std::wstring path, ShortcutSettings settings);

    using TEVCommand::GetUnistallDBQueryString;
    bool GetUnistallDBQueryString(std::list<UninstallDBQuery>& queries) override;
    bool GetTargetFileName(FileSystemPath& path) const override;
    bool DoPerform() override;
    bool DoRollback() override;
    bool DoCommit() override;

private:
    // S_OK, or the failing call's result, named in `failedCall`.
    long WriteShortcut(const char*& failedCall) const;
    bool PutBackReplaced();

    std::wstring path;
    ShortcutSettings settings;
    bool created = false;
    MovedAside replaced;
};

} // namespace stdcommands
