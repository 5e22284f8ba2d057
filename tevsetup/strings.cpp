/*
 * Finds a text in the module's string table in the chosen language, falls back to English when
 * that language has none, and fills in the numbered inserts. The language is settled by
 * ChooseLanguage or else at the first lookup, and one variable keeps it for the process.
 */
#include "strings.h"

#include <optional>

namespace {

std::optional<LANGID> chosen;

// A string table holds its texts in blocks of 16, each counted, not ended.
std::wstring Load(UINT id, LANGID language)
{
    HMODULE module = GetModuleHandleW(nullptr);
    // Blocks are numbered from 1: text 35 is entry 3 (35 % 16) of block 3.
    HRSRC found = FindResourceExW(module, RT_STRING, MAKEINTRESOURCEW(id / 16 + 1),
                                  MAKELANGID(language, SUBLANG_NEUTRAL));
    if (found == nullptr)
        return {};
    HGLOBAL loaded = LoadResource(module, found);
    const auto* entry = static_cast<const wchar_t*>(loaded != nullptr ? LockResource(loaded) : nullptr);
    if (entry == nullptr)
        return {};
    // An entry is a length and that many characters; an unused one has length 0 and gives an empty
    // text.
    for (UINT index = 0; index < id % 16; ++index)
        entry += 1 + static_cast<size_t>(*entry);
    return std::wstring(entry + 1, static_cast<size_t>(*entry));
}

} // namespace

void ChooseLanguage(LANGID primaryLanguage)
{
    chosen = primaryLanguage;
}

LANGID ChosenLanguage()
{
    if (!chosen)
        chosen = PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_GERMAN ? LANG_GERMAN : LANG_ENGLISH;
    return *chosen;
}

std::wstring Text(UINT id, std::initializer_list<std::wstring> inserts)
{
    std::wstring pattern = Load(id, ChosenLanguage());
    if (pattern.empty() && ChosenLanguage() != LANG_ENGLISH)
        pattern = Load(id, LANG_ENGLISH);
    std::wstring text;
    for (size_t at = 0; at < pattern.size(); ++at) {
        const wchar_t c = pattern[at];
        if (c == L'%' && at + 1 < pattern.size() && pattern[at + 1] >= L'1' && pattern[at + 1] <= L'9') {
            // "%3" takes insert 2, and a number without an insert vanishes.
            const size_t index = static_cast<size_t>(pattern[++at] - L'1');
            if (index < inserts.size())
                text += inserts.begin()[index];
        } else {
            text += c;
        }
    }
    return text;
}
