#pragma once

// A shortcut file as the shell's own IShellLinkW reads it back.

#include <ostream>
#include <string>

struct Shortcut {
    std::wstring target, arguments, folder, icon, description;
    int iconIndex = 0;
    bool operator==(const Shortcut&) const = default;
};

void PrintTo(const Shortcut& shortcut, std::ostream* out);

// False when the file cannot be loaded as a shortcut.
bool ReadShortcut(const std::wstring& path, Shortcut& shortcut);
