#include "command_base.h"

#include "text.h"

#include <windows.h>

namespace stdcommands {

StdCommand::StdCommand(LogAppender& logger, const char* command, const std::wstring& subject)
    : TEVCommand(logger), name(std::string(command) + " " + Utf8(subject))
{
}

std::wstring LastErrorText()
{
    return ErrorText(GetLastError());
}

} // namespace stdcommands
