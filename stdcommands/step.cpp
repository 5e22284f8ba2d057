/*
 * Reads and checks the columns of one command row for the commands built from it. Text, expanded
 * unless the row is an undo row, feeds the path and bit readers, which log a bad value through the
 * shared logger and return false. HasColumns has to come first, because Raw and Text index the row
 * without a check.
 */
#include "step.h"

#include "messages.h"
#include "text.h"

#include <windows.h>

namespace stdcommands {

namespace {

bool IsSeparator(wchar_t c)
{
    return c == L'\\' || c == L'/';
}

// Absolute, "." and ".." folded, no separator at the end (but C:\).
bool FullPath(const std::wstring& text, std::wstring& path)
{
    // With no buffer the call returns the size including the NUL; the second call returns the
    // length without it. A result not below `length` therefore means the text did not fit.
    const DWORD length = GetFullPathNameW(text.c_str(), 0, nullptr, nullptr);
    std::wstring full(length, L'\0');
    const DWORD written = length == 0 ? 0 : GetFullPathNameW(text.c_str(), length, full.data(), nullptr);
    if (written == 0 || written >= length)
        return false;
    full.resize(written);
    while (full.size() > 3 && full.back() == L'\\')
        full.pop_back();
    path = full;
    return true;
}

} // namespace

bool IsAbsolute(const std::wstring& path)
{
    const bool drive = path.size() >= 3 && path[1] == L':' && IsSeparator(path[2]);
    const bool share = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
    return drive || share;
}

// The size test keeps the subtraction from wrapping. "Setup.EXE" with ".exe" compares the four
// characters from index 5.
bool EndsWithIgnoringCase(const std::wstring& text, const std::wstring& end)
{
    return text.size() >= end.size() && EqualsIgnoringCase(text.substr(text.size() - end.size()), end);
}

// Keeps references to the row, logger and properties, so they must outlive the Step.
Step::Step(const char* command, std::vector<std::wstring>& arguments, LogAppender& logger, TEVProperty& properties)
    : command(command), wideCommand(Wide(command)), arguments(arguments), logger(logger), properties(properties),
      undoRow(properties.GetProperty(kTEVUndoRowsProperty) == L"1")
{
}

bool Step::HasColumns(uint32_t count)
{
    if (arguments.size() >= count)
        return true;
    logger.LogCodeFormat(level::kFailed, code::kArguments, text::kTooFewColumns, command, count,
                         static_cast<unsigned>(arguments.size()));
    return false;
}

bool Step::AbsolutePath(const std::wstring& text, std::wstring& path)
{
    // IsAbsolute goes first, since GetFullPathNameW would complete a relative path from the
    // current directory.
    if (IsAbsolute(text) && FullPath(text, path))
        return true;
    logger.LogCodeFormatWide(level::kFailed, code::kArguments, text::kNotAbsolute, wideCommand.c_str(), text.c_str());
    return false;
}

std::wstring Step::InstallFolder()
{
    const std::wstring text = properties.GetProperty(L"INSTALLDIR");
    std::wstring path;
    if (!IsAbsolute(text) || !FullPath(text, path))
        return {};
    return path;
}

bool Step::Bits(uint32_t column, const wchar_t* what, uint32_t known, uint32_t& value)
{
    const std::wstring text = Text(column);
    uint64_t number = 0;
    // With `known` 3, "2" passes and "5" fails, because 5 & ~3 leaves 4. On failure `value` is not
    // touched.
    if (!text.empty() && (!ParseNumber(text, UINT32_MAX, number) || (number & ~uint64_t{known}) != 0)) {
        Invalid(text, what);
        return false;
    }
    value = static_cast<uint32_t>(number);
    return true;
}

void Step::Invalid(const std::wstring& value, const wchar_t* what)
{
    logger.LogCodeFormatWide(level::kFailed, code::kArguments, text::kBadValue, wideCommand.c_str(), value.c_str(),
                             what);
}

} // namespace stdcommands
