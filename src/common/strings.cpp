/*
 * Converts text between UTF-16 and UTF-8 and splits it at a delimiter. Each converter calls the
 * system twice, first for the size and then for the text, and gives an empty string on failure.
 */
#include "common/strings.h"

#include <windows.h>

#include <climits>

std::string WideToUtf8(const std::wstring& text)
{
    // The system functions take lengths as int, so a longer text is refused before the cast could
    // cut it.
    if (text.empty() || text.size() > INT_MAX)
        return {};
    const int length = static_cast<int>(text.size());
    const int needed = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0)
        return {};
    std::string result(static_cast<size_t>(needed), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text.data(), length, result.data(), needed, nullptr, nullptr) != needed)
        return {};
    return result;
}

std::wstring Utf8ToWide(const std::string& text)
{
    if (text.empty() || text.size() > INT_MAX)
        return {};
    const int length = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    if (needed <= 0)
        return {};
    std::wstring result(static_cast<size_t>(needed), L'\0');
    if (MultiByteToWideChar(CP_UTF8, 0, text.data(), length, result.data(), needed) != needed)
        return {};
    return result;
}

std::vector<std::wstring> SplitText(const std::wstring& text, const std::wstring& delimiter)
{
    std::vector<std::wstring> pieces;
    if (text.empty())
        return pieces;
    if (delimiter.empty()) {
        pieces.push_back(text);
        return pieces;
    }
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(delimiter, start);
        if (found == std::wstring::npos) {
            // The rest after the last delimiter is a piece even when empty: with ";", "a;;b" gives
            // "a", "", "b", and "a;" gives "a", "".
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + delimiter.size();
    }
}
