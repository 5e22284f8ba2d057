/*
 * Loads a shortcut file through COM and copies its fields into a Shortcut, which tests can compare
 * and print.
 */
#include "support/shortcut_reader.h"

#include "common/strings.h"

#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

// GoogleTest calls this by name to show a Shortcut in a failed assertion.
void PrintTo(const Shortcut& s, std::ostream* out)
{
    *out << WideToUtf8(s.target) << " | " << WideToUtf8(s.arguments) << " | " << WideToUtf8(s.folder) << " | "
         << WideToUtf8(s.icon) << "," << s.iconIndex << " | " << WideToUtf8(s.description);
}

bool ReadShortcut(const std::wstring& path, Shortcut& shortcut)
{
    // Fails when the thread already uses another COM mode. COM still works then, but
    // CoUninitialize must not be called, as it would undo someone else's initialisation.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    bool read = false;
    IShellLinkW* link = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link)))) {
        IPersistFile* file = nullptr;
        if (SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            wchar_t text[1024];
            if (SUCCEEDED(file->Load(path.c_str(), STGM_READ))) {
                // SLGP_RAWPATH returns the target as stored, with environment variables
                // unexpanded.
                read = SUCCEEDED(link->GetPath(text, 1024, nullptr, SLGP_RAWPATH));
                shortcut.target = text;
                read = read && SUCCEEDED(link->GetArguments(text, 1024));
                shortcut.arguments = text;
                read = read && SUCCEEDED(link->GetWorkingDirectory(text, 1024));
                shortcut.folder = text;
                read = read && SUCCEEDED(link->GetIconLocation(text, 1024, &shortcut.iconIndex));
                shortcut.icon = text;
                read = read && SUCCEEDED(link->GetDescription(text, 1024));
                shortcut.description = text;
            }
            file->Release();
        }
        // Interfaces are released before CoUninitialize, which may unload the code behind them.
        link->Release();
    }
    if (SUCCEEDED(com))
        CoUninitialize();
    return read;
}
