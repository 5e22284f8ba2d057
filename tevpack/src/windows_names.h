#pragma once

#include <string>

namespace tevpack {

// What the engine or Windows would refuse at install time, found at build
// time. Texts are UTF-8.

// Why `code` cannot be a payload code (the engine's own rules); empty when
// it can.
std::string PayloadCodeFault(const std::string& code);

// Why the target path `path` ("[TOKEN]\a\b" or "C:\a\b", backslashes)
// cannot name a file or folder on Windows: a part that is "." or "..", holds
// one of * ? " < > | : or a control character, ends with a dot or a blank
// (which Windows drops, so that "a." and "a" are one file), or is a
// device's name (CON, NUL.txt, com1.log ...). Empty when it can.
std::string TargetPathFault(const std::string& path);

} // namespace tevpack
