#pragma once

// Runs the real tevhost.exe of the build's program folder, its output
// captured, on payloads that the test builds from SQL text.

#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>
#include <vector>

// An owned kernel handle.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    ~Handle();
    Handle(Handle&& other) noexcept : handle(other.Release()) {}
    Handle& operator=(Handle&& other) noexcept;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE Get() const { return handle; }
    HANDLE Release();
    explicit operator bool() const { return handle != nullptr; }

private:
    HANDLE handle = nullptr;
};

// The exit code of a process that could not be started.
constexpr DWORD kNotStarted = 0xFFFFFFFF;

struct HostResult {
    DWORD exitCode = kNotStarted;
    std::string out;  // standard output, line breaks as "\n"
    std::string err;  // standard error, likewise
    std::vector<std::string> OutLines() const;
    std::vector<std::string> ErrLines() const;
};

std::wstring TevhostPath();

// tevhost.exe (or `program`) started with `arguments`, standard output on
// a pipe and standard error in `errorFile`.
class HostProcess {
public:
    HostProcess(const std::vector<std::wstring>& arguments, const std::wstring& errorFile, DWORD creationFlags = 0,
                const std::wstring& program = TevhostPath());
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;

    DWORD Id() const { return id; }
    // Reads standard output until a line holding `text` has arrived; false
    // when the output ended first.
    bool ReadUntil(const std::string& text);
    // Reads the rest of the output and waits for the exit.
    HostResult Finish();
    // Ends the process at once, as a kill would: nothing of it runs after.
    void Kill();

private:
    bool ReadSome();

    Handle process;
    Handle output;
    std::wstring errorFile;
    DWORD id = 0;
    std::string out;
};

// Lines of a text file, line breaks removed; empty when it cannot be read.
std::vector<std::string> ReadLines(const std::wstring& path);

// A test with its own payload code "TEV-HOST-<suite>-<test>", whose
// uninstall database and payload cache are removed before and after it.
class HostFixture : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A payload folder `name` holding the probe payload of `steps` with
    // "veltoCode" = `payloadCode` (default: the test's code).
    std::wstring MakePayload(const std::string& steps, const std::wstring& name = L"payload",
                             const std::wstring& payloadCode = L"");
    // install PAYLOAD with INSTALLDIR in the test's folder, the probe's
    // uninstall template and --log LogPath(), then `more`.
    std::vector<std::wstring> InstallArguments(const std::wstring& payload,
                                               const std::vector<std::wstring>& more = {}) const;
    HostResult Run(const std::vector<std::wstring>& arguments) const;
    // `program` in place of the build's tevhost.exe.
    HostResult RunProgram(const std::wstring& program, const std::vector<std::wstring>& arguments) const;

    std::wstring LogPath() const { return folder / L"host.log"; }
    std::vector<std::string> LogLines() const { return ReadLines(LogPath()); }
    // The uninstall database of `payloadCode` (default: the test's code).
    std::wstring UninstallDatabase(const std::wstring& payloadCode = L"") const;
    // Removes the uninstall database, cache and uninstaller copies of
    // `payloadCode`, now and again when the test ends.
    void RemoveTraces(const std::wstring& payloadCode);

    TempFolder folder;
    std::wstring code;

private:
    std::vector<std::wstring> codes;
};

bool Contains(const std::vector<std::string>& lines, const std::string& line);

// Ctrl-C for a tevhost started with CREATE_NEW_PROCESS_GROUP. The test
// program first attaches to a console (false when it cannot) and takes
// the events itself with TakeEvent.
BOOL WINAPI TakeEvent(DWORD);
bool AttachedToAConsole();
bool SendCancel(DWORD group);
