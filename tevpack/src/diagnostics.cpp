/*
 * Keeps errors and warnings in one list, in the order they are reported, and turns each into one
 * line of text; warnings alone leave HasErrors false.
 */
#include "diagnostics.h"

namespace tevpack {

void Diagnostics::Error(Location at, std::string message)
{
    items.push_back({false, at, std::move(message)});
}

void Diagnostics::Warning(Location at, std::string message)
{
    items.push_back({true, at, std::move(message)});
}

bool Diagnostics::HasErrors() const
{
    for (const Diagnostic& item : items) {
        if (!item.warning)
            return true;
    }
    return false;
}

std::string Diagnostics::Format(const Diagnostic& item) const
{
    std::string text = file;
    if (item.at.line > 0) {
        text += ":" + std::to_string(item.at.line);
        if (item.at.column > 0)
            text += ":" + std::to_string(item.at.column);
    }
    text += item.warning ? ": warning: " : ": error: ";
    return text + item.message;
}

} // namespace tevpack
