#include "text.h"

#include "moved_aside.h"

#include "tev/system_error.h"

#include <windows.h>

#include <cwchar>

namespace stdcommands {

std::string Utf8(const std::wstring& text)
{
    if (text.empty())
        return {};
    // The length is passed explicitly, so no terminator is counted and the result has exactly the
    // converted size. The first call measures, the second fills.
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length, nullptr,
                            nullptr);
    return utf8;
}

std::wstring Wide(const std::string& utf8)
{
    if (utf8.empty())
        return {};
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), length);
    return text;
}

bool ParseNumber(const std::wstring& text, uint64_t maximum, uint64_t& value)
{
    // A bare "0x" is too short to count as hexadecimal; it is read as decimal and fails at the
    // 'x'.
    const bool hex = text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
    const uint64_t base = hex ? 16 : 10;
    if (text.empty())
        return false;
    uint64_t result = 0;
    for (size_t i = hex ? 2 : 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        uint64_t digit;
        if (c >= L'0' && c <= L'9')
            digit = static_cast<uint64_t>(c - L'0');
        else if (hex && c >= L'a' && c <= L'f')
            digit = static_cast<uint64_t>(c - L'a' + 10);
        else if (hex && c >= L'A' && c <= L'F')
            digit = static_cast<uint64_t>(c - L'A' + 10);
        else
            return false;
        // Tests before multiplying, so result can neither pass maximum nor wrap. With maximum 255
        // and result 25, digit 5 passes since (255 - 5) / 10 is 25, but digit 6 fails since 249 /
        // 10 is 24. The first test keeps the subtraction from going below zero.
        if (digit > maximum || result > (maximum - digit) / base)
            return false;
        result = result * base + digit;
    }
    value = result;
    return true;
}

bool EqualsIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    // An ordinal comparison does not depend on the user's locale, so the same names match on every
    // system.
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE)
        == CSTR_EQUAL;
}

std::wstring QuoteArgument(const std::wstring& argument)
{
    if (!argument.empty() && argument.find_first_of(L" \t\"") == std::wstring::npos)
        return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        // Backslashes are held back until the next character shows whether they need doubling;
        // before an ordinary character they go out unchanged.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // The run is doubled and one more backslash escapes the quote: a\"b becomes "a\\\"b".
        if (c == L'"')
            backslashes = backslashes * 2 + 1;
        quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(backslashes * 2, L'\\');
    quoted += L'"';
    return quoted;
}

std::wstring QuoteForCmd(const std::wstring& argument)
{
    static constexpr wchar_t kPlain[] = L"#$*+-./:?@\\_";
    // A trailing backslash is quoted too, and doubled: in a program that a
    // script hands "%~1" to, it would otherwise escape the closing quote.
    bool quote = argument.empty() || argument.back() == L'\\';
    for (const wchar_t c : argument) {
        const bool plainAscii = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')
                             || std::wcschr(kPlain, c) != nullptr;
        if ((c < 0x80 && !plainAscii) || c < 0x20 || (c >= 0x7F && c < 0xA0))
            quote = true;
    }
    std::wstring quoted = quote ? L"\"" : L"";
    size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
        } else {
            // Backslashes before a quote are doubled, as for argv: a script
            // that hands "%~1" on to a program passes the same text.
            if (c == L'"') {
                quoted.append(backslashes, L'\\');
                quoted += L'"';
            } else if (c == L'%') {
                quoted += L"%%cd:~,";
            }
            backslashes = 0;
        }
        quoted += c;
    }
    if (quote) {
        quoted.append(backslashes, L'\\');
        quoted += L'"';
    }
    return quoted;
}

std::wstring ErrorText(unsigned long code)
{
    if (code == kBackupFolderIsLink)
        return L"Error " + std::to_wstring(code)
            + L" the backup folder veltoTemp\\backup at the root of the volume is a link to another place";
    return tev::SystemErrorText(code);
}

} // namespace stdcommands
