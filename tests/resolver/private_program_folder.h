#pragma once

#include "tev/property_map.h"

#include "support/temp_folder.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

// The resolver is looked for beside the program that holds the engine's code,
// so cases that need it absent, elsewhere or misbehaving run in a private copy
// of the program folder: a PrivateProgramFolder test copies this program
// there and starts it with one InPrivateFolder test, which runs only where
// kChildVariable is set. Every case gets a temporary folder of its own.

inline constexpr wchar_t kChildVariable[] = L"TEV_PRIVATE_PROGRAM_FOLDER";
inline constexpr wchar_t kResolverName[] = L"TokenResolverx64.exe";
inline constexpr wchar_t kOutputFileName[] = L"Velto_x64tokens.tmp";
// Written by InPrivateFolder.LoadTwice beside the copy.
inline constexpr wchar_t kReportName[] = L"report.txt";

std::wstring Variable(const wchar_t* name);

// Sets an environment variable for the life of the object.
class ScopedVariable {
public:
    ScopedVariable(std::wstring name, const std::wstring& value);
    ~ScopedVariable();
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
    std::wstring name;
    std::optional<std::wstring> previous;
};

// The folder of this test program: the build's bin folder, or the copy.
std::wstring BinFolder();
std::string Utf16Bytes(const std::wstring& text);
std::wstring ReadUtf16File(const std::wstring& path);
// Lines ended by "\n".
std::vector<std::wstring> Lines(const std::wstring& text);
bool RunsUnderWow64();

// The exit code of `commandLine`, started in `folder`, or none when it could
// not start or did not end in time. Its output goes to `outputPath` if given.
std::optional<DWORD> RunProcess(std::wstring commandLine, const std::wstring& folder,
                                const std::wstring& outputPath = {});

// What InPrivateFolder.LoadTwice saw: both answers of LoadX64Tokens and the map.
struct Report {
    bool firstAnswer = false;
    bool secondAnswer = false;
    PropertyMap map;
};

class PrivateProgramFolder : public testing::Test {
protected:
    void SetUp() override;

    // The test resolver as TokenResolverx64.exe in `folder`, writing `output`
    // when given and no file otherwise.
    void PlaceTestResolver(const std::wstring& folder, const std::optional<std::wstring>& output);
    // The command lines of the test resolver's starts from `folder`.
    static std::vector<std::wstring> Starts(const std::wstring& folder);
    // What the engine should start for the resolver in `folder`.
    static std::wstring CommandLine(const std::wstring& folder, const std::wstring& file);
    void ExpectOutputInAFolderOfItsOwn(const std::wstring& start, const std::wstring& folder) const;

    // Runs InPrivateFolder.<innerTest> in the copy with TMP and TEMP set to
    // `tempFolder`; succeeds when that one test ran and passed.
    testing::AssertionResult RunInCopy(const std::string& innerTest, const std::wstring& tempFolder,
                                       const std::vector<std::pair<std::wstring, std::wstring>>& variables = {});
    Report ReadReport() const;

    std::wstring Libraries() const { return program + L"\\resources\\libraries"; }
    std::wstring OutputFile() const { return temp + L"\\" + kOutputFileName; }

    TempFolder root;
    std::wstring program = root / L"program";
    // Blanks, two of them in a row: the path is passed unquoted to the resolver.
    std::wstring temp = root / L"tmp  with blanks";
};
