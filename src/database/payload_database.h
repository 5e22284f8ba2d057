#pragma once

#include <string>

// The uninstall database of `code`: "<Common>\Velto\Installers\uninstall\<code>.db",
// the folder created when missing. False when the folder cannot be made.
bool MakeUninstallDatabasePath(const std::wstring& code, std::wstring& path);
