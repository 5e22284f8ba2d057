#pragma once

#include <string>
#include <vector>

// UTF-16 <-> UTF-8 with the system's converters (code page 65001, flags 0).
// An empty input, or one the converter rejects, gives an empty string.
std::string WideToUtf8(const std::wstring& text);
std::wstring Utf8ToWide(const std::string& text);

// UTF-16 <-> WTF-8, for texts the engine stores and reads back (the values
// of undo rows): UTF-8, except that a surrogate without its partner, which
// Windows allows in names and values, is kept as the three bytes UTF-8
// would give its code point instead of turning into U+FFFD, so that it
// comes back as it was. Valid UTF-16 gives plain UTF-8. Reading, any other
// byte that is not part of a valid sequence becomes U+FFFD.
std::string WideToWtf8(const std::wstring& text);
std::wstring Wtf8ToWide(const std::string& text);

// The pieces of `text` between occurrences of `delimiter`, empty pieces kept;
// an empty text has no pieces. An empty delimiter yields the text unsplit.
std::vector<std::wstring> SplitText(const std::wstring& text, const std::wstring& delimiter);
