/*
 * Runs the examples through the host program and clears what they leave on the machine. A test
 * calls Prepare first: it sets the installation and start menu folders, which Tev and
 * RemoveMachineTraces then use, and clears earlier traces. TearDown clears the machine's traces
 * again before the base class finishes.
 */
#include "example_fixture.h"

#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <windows.h>
#include <shlobj.h>

#include <filesystem>
#include <system_error>

std::wstring ExamplePayload(const std::wstring& name)
{
    const std::wstring bin = ProgramFolder();
    // With the program folder ...\build\bin, hello gives ...\build\examples\hello\payload.
    return bin.substr(0, bin.find_last_of(L'\\')) + L"\\examples\\" + name + L"\\payload";
}

std::wstring UserRegistryValue(const wchar_t* key, const wchar_t* name)
{
    wchar_t data[512];
    DWORD size = sizeof data;
    // A value of another type, or one too long for the buffer, also reads as absent.
    if (RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS)
        return L"<absent>";
    return data;
}

void ExampleFixture::Prepare(const std::wstring& product, const std::vector<std::wstring>& codes)
{
    installDir = folder / product;
    wchar_t programs[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_COMMON_PROGRAMS, nullptr, SHGFP_TYPE_DEFAULT, programs), S_OK);
    startMenu = std::wstring(programs) + L"\\" + product;
    for (const std::wstring& each : codes)
        RemoveTraces(each);
    RemoveTraces(L"CommonUninstall");
    RemoveMachineTraces();
}

void ExampleFixture::TearDown()
{
    RemoveMachineTraces();
    HostFixture::TearDown();
}

void ExampleFixture::RemoveMachineTraces()
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(startMenu), ignored);
    RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\TEV Examples");
}

HostResult ExampleFixture::Tev(std::vector<std::wstring> arguments)
{
    if (arguments[0] != L"uninstall")
        arguments.push_back(L"INSTALLDIR=" + installDir);
    arguments.push_back(L"--log");
    arguments.push_back(LogPath());
    return Run(arguments);
}
