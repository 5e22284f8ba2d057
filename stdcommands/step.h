#pragma once

#include "tev/library.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace stdcommands {

// C:\... or \\server\share...; "C:x" and "\x" depend on the current directory.
bool IsAbsolute(const std::wstring& path);
bool EndsWithIgnoringCase(const std::wstring& text, const std::wstring& end);

// One row of a command table, read for one command. Each reading that
// fails logs why, with the command's name, and answers false.
class Step {
public:
    Step(const char* command, std::vector<std::wstring>& arguments, LogAppender& logger, TEVProperty& properties);

    const char* Command() const { return command; }
    const std::wstring& WideCommand() const { return wideCommand; }
    LogAppender& Logger() { return logger; }
    TEVProperty& Properties() { return properties; }

    bool HasColumns(uint32_t count);

    const std::wstring& Raw(uint32_t column) const { return arguments[column]; }
    // The column with its tokens expanded; an undo row's as written.
    std::wstring Text(uint32_t column) { return undoRow ? arguments[column] : properties.ExpandTokens(arguments[column]); }

    // Absolute, with "." and ".." folded and no separator at the end (but C:\).
    bool Path(uint32_t column, std::wstring& path) { return AbsolutePath(Text(column), path); }
    bool AbsolutePath(const std::wstring& text, std::wstring& path);
    // INSTALLDIR as Path gives it; empty when it is not set or not absolute.
    std::wstring InstallFolder();
    // The code of the payload the operation is for ("veltoCode"): the owner
    // of what the step shares with other payloads (shared_items.h).
    std::wstring PayloadCode() { return properties.GetProperty(L"veltoCode"); }
    // Empty is 0; a bit outside `known` makes it invalid.
    bool Bits(uint32_t column, const wchar_t* what, uint32_t known, uint32_t& value);
    void Invalid(const std::wstring& value, const wchar_t* what);

private:
    const char* command;
    std::wstring wideCommand;
    std::vector<std::wstring>& arguments;
    LogAppender& logger;
    TEVProperty& properties;
    bool undoRow;
};

// Appends the object to what goes to the engine.
inline void Hand(std::vector<TEVCommand*>& commands, std::unique_ptr<TEVCommand> command)
{
    commands.push_back(command.get());
    command.release();
}

} // namespace stdcommands
