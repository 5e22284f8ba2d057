#pragma once

#include "commands/command.h"

#include <string>

namespace stdcommands {

// What every command of this library promises the engine:
//   DoPerform   true: the change is made and what undoes it is remembered;
//               false: the reason is logged and nothing of the change is left.
//   DoRollback  undoes exactly what DoPerform did, last change first.
//   DoCommit    lets go of what only a rollback would have needed.
class StdCommand : public TEVCommand {
public:
    StdCommand(LogAppender& logger, const char* command, const std::wstring& subject);

    std::string GetCommandName() override { return name; }

private:
    std::string name;
};

// The system's text for the calling thread's last error.
std::wstring LastErrorText();

} // namespace stdcommands
