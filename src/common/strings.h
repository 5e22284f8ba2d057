#pragma once

#include <string>
#include <vector>

// UTF-16 <-> UTF-8 with the system's converters (code page 65001, flags 0).
// An empty input, or one the converter rejects, gives an empty string.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// The pieces of `text` between occurrences of `delimiter`, empty pieces kept;
// an empty text has no pieces. An empty delimiter yields the text unsplit.
std::vector<std::wstring> SplitText(const std::wstring& text, const std::wstring& delimiter);
