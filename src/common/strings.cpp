#include "common/strings.h"

#include <cstdint>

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

std::string WideToWtf8(const std::wstring& text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t point = static_cast<uint16_t>(text[i]);
        if (point >= 0xD800 && point <= 0xDBFF && i + 1 < text.size()) {
            const uint32_t low = static_cast<uint16_t>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        if (point < 0x80) {
            out += static_cast<char>(point);
        } else if (point < 0x800) {
            out += static_cast<char>(0xC0 | (point >> 6));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            out += static_cast<char>(0xE0 | (point >> 12));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (point >> 18));
            out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (point & 0x3F));
        }
    }
    return out;
}

std::wstring Wtf8ToWide(const std::string& text)
{
    std::wstring out;
    out.reserve(text.size());
    const auto byte = [&](size_t at) { return static_cast<uint8_t>(text[at]); };
    const auto continuation = [&](size_t at) { return at < text.size() && (byte(at) & 0xC0) == 0x80; };
    for (size_t i = 0; i < text.size();) {
        const uint8_t lead = byte(i);
        size_t length = 0;
        uint32_t point = 0, least = 0;
        if (lead < 0x80) {
            length = 1, point = lead;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, point = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, point = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, point = lead & 0x07, least = 0x10000;
        }
        bool valid = length != 0;
        for (size_t k = 1; valid && k < length; ++k) {
            valid = continuation(i + k);
            if (valid)
                point = (point << 6) | (byte(i + k) & 0x3F);
        }
        if (!valid || point < least || point > 0x10FFFF) {
            // One byte at a time, as the system's converter replaces what
            // is not a sequence.
            out += static_cast<wchar_t>(0xFFFD);
            ++i;
            continue;
        }
        if (point >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((point - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(point);  // a lone surrogate included
        }
        i += length;
    }
    return out;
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
