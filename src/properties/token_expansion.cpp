// Token expansion.
//
//   token := "[" name "]"      name: every unit up to the first "]" after
//                              the "[", taken as it stands (may be empty,
//                              may hold "[")
//
// Each examined "[" costs one of 32 passes. A token whose property exists is
// replaced by the value and the scan starts again at the beginning, so values
// expand recursively and [[A]] works as an indirection; a token naming no
// property stays and the scan moves one unit past its "[". The pass bound
// ends self-referring expansions; the length bound ends those that grow.

#include "tev/property.h"

#include "common/strings.h"
#include "logging/messages.h"

#include <stdexcept>

void TEVProperty::ExpandTokensInPlace(std::wstring& text)
{
    size_t position = 0;
    for (int passes = 32; passes > 0; --passes) {
        const size_t open = text.find(L'[', position);
        if (open == std::wstring::npos)
            return;
        const size_t close = text.find(L']', open + 1);
        if (close == std::wstring::npos)
            return;

        const std::wstring name = text.substr(open + 1, close - open - 1);
        std::wstring value;
        if (!LookupProperty(name, value)) {
            position = open + 1;
            continue;
        }
        if (value == kUndeterminedFolder)
            throw std::runtime_error(text::kNoFolderForTokenPrefix + WideToUtf8(name));

        const size_t tokenLength = close - open + 1;
        if (text.size() - tokenLength + value.size() > kMaxExpandedLength)
            throw std::runtime_error("Expanding token [" + WideToUtf8(name) + "] would make the text longer than "
                                     + std::to_string(kMaxExpandedLength) + " characters");
        text.replace(open, tokenLength, value);
        position = 0;
    }
}
