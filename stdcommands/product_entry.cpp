#include "product_entry.h"

#include "messages.h"
#include "registry_commands.h"
#include "text.h"

#include "tev/handles.h"
#include "tev/payload_code.h"

#include <windows.h>

#include <algorithm>
#include <memory>

namespace stdcommands {

namespace {

constexpr char kCommand[] = "RegisterProduct";
constexpr wchar_t kUninstallKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::vector<BYTE> StringData(const std::wstring& text)
{
    const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

std::vector<BYTE> NumberData(uint32_t number)
{
    std::vector<BYTE> data;
    for (int i = 0; i < 4; ++i)
        data.push_back(static_cast<BYTE>(number >> (8 * i)));
    return data;
}

} // namespace

std::wstring ProductEntryKey(LogAppender& logger, const std::wstring& code)
{
    // The code becomes one key name below Uninstall and a word of the
    // uninstall command line: the payload code's own rules keep out
    // separators, quotes and names that mean something else.
    const std::string fault = PayloadCodeFault(code);
    if (!fault.empty()) {
        logger.LogCodeFormatWide(level::kFailed, code::kArguments, text::kProductCodeRefused, code.c_str(),
                                 Wide(fault).c_str());
        return {};
    }
    return std::wstring(kUninstallKey) + L"\\" + code;
}

namespace {

bool AddFolderBytes(const std::wstring& folder, uint64_t& bytes)
{
    WIN32_FIND_DATAW found;
    const tev::FindHandle find = tev::OwnFindHandle(FindFirstFileW((folder + L"\\*").c_str(), &found));
    if (!find)
        return false;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
            continue;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            AddFolderBytes(folder + L"\\" + name, bytes);
        else
            bytes += (static_cast<uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow;
    } while (FindNextFileW(find.get(), &found));
    return true;
}

} // namespace

std::optional<uint32_t> FolderSizeKb(const std::wstring& folder)
{
    uint64_t bytes = 0;
    if (!AddFolderBytes(folder, bytes))
        return std::nullopt;
    return static_cast<uint32_t>(std::min<uint64_t>((bytes + 1023) / 1024, UINT32_MAX));
}

std::wstring UninstallCommandLine(const std::wstring& hostProgram, const std::wstring& code, bool quiet)
{
    std::wstring line = L"\"" + hostProgram + L"\" uninstall --code " + QuoteArgument(code);
    if (quiet)
        line += L" --verbosity 1";
    return line;
}

void MakeProductEntryCommands(LogAppender& logger, const ProductEntry& entry, std::vector<TEVCommand*>& commands)
{
    const std::wstring key = std::wstring(kUninstallKey) + L"\\" + entry.code;
    bool first = true;
    auto add = [&](const wchar_t* name, DWORD type, std::vector<BYTE> data) {
        auto command = std::make_unique<RegistryWriteCommand>(logger, entry.root, key, name, type, std::move(data),
                                                              kCommand);
        // The first value's undo row comes last at the uninstall: the key
        // goes once every value is gone.
        if (first)
            command->OwnKey();
        if (entry.restoresWhatWasThere)
            command->RestoresPrevious();
        first = false;
        commands.push_back(command.get());
        command.release();
    };
    auto addText = [&](const wchar_t* name, const std::wstring& value) {
        if (!value.empty())
            add(name, REG_SZ, StringData(value));
    };
    addText(L"DisplayName", entry.displayName);
    addText(L"DisplayVersion", entry.version);
    addText(L"Publisher", entry.publisher);
    addText(L"InstallLocation", entry.installLocation);
    if (entry.estimatedSizeKb)
        add(L"EstimatedSize", REG_DWORD, NumberData(*entry.estimatedSizeKb));
    addText(L"DisplayIcon", entry.icon);
    addText(L"HelpLink", entry.helpLink);
    addText(L"UninstallString", UninstallCommandLine(entry.hostProgram, entry.code, false));
    addText(L"QuietUninstallString", UninstallCommandLine(entry.hostProgram, entry.code, true));
    // The host can neither change the set of installed parts nor repair
    // without the payload, so the system offers neither.
    add(L"NoModify", REG_DWORD, NumberData(1));
    add(L"NoRepair", REG_DWORD, NumberData(1));
}

} // namespace stdcommands
