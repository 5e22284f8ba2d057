// A program for RunProgram to run. Each argument is an instruction, done in
// order:
//   out:TEXT      TEXT and a line break on standard output
//   err:TEXT      the same on standard error
//   args          "argN=VALUE" for every argument, one line each
//   cwd           "cwd=FOLDER", the working folder
//   stdin         "stdin=N", the number of bytes its input held
//   sleep:MS      waits MS milliseconds
//   touch:FILE    writes its own command line into FILE
//   child:MS:FILE starts a copy of itself that sleeps MS, then touches FILE
//   exit:N        ends with the exit code N
//   line:N        a line of N times "y", then a line break
//   flood         "x" without a line break, without end
//   hold:FILE     opens FILE as a running program holds its own files (read
//                 sharing only) and keeps it open until the program ends

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const std::wstring& text)
{
    const int length = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length > 0 ? length - 1 : 0), '\0');
    if (length > 1)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), length, nullptr, nullptr);
    return utf8;
}

bool Starts(const std::wstring& text, const wchar_t* prefix, std::wstring& rest)
{
    const std::wstring start = prefix;
    if (text.compare(0, start.size(), start) != 0)
        return false;
    rest = text.substr(start.size());
    return true;
}

void Touch(const std::wstring& file)
{
    const HANDLE handle = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    const std::string line = Utf8(GetCommandLineW());
    DWORD written = 0;
    WriteFile(handle, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(handle);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::wstring argument = argv[i];
        std::wstring rest;
        if (Starts(argument, L"out:", rest)) {
            std::printf("%s\n", Utf8(rest).c_str());
        } else if (Starts(argument, L"err:", rest)) {
            std::fprintf(stderr, "%s\n", Utf8(rest).c_str());
        } else if (argument == L"args") {
            for (int j = 1; j < argc; ++j)
                std::printf("arg%d=%s\n", j, Utf8(argv[j]).c_str());
        } else if (argument == L"cwd") {
            wchar_t folder[MAX_PATH];
            GetCurrentDirectoryW(MAX_PATH, folder);
            std::printf("cwd=%s\n", Utf8(folder).c_str());
        } else if (argument == L"stdin") {
            char buffer[256];
            size_t total = 0, read = 0;
            while ((read = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
                total += read;
            std::printf("stdin=%u\n", static_cast<unsigned>(total));
        } else if (Starts(argument, L"sleep:", rest)) {
            std::fflush(stdout);
            Sleep(static_cast<DWORD>(std::wcstoul(rest.c_str(), nullptr, 10)));
        } else if (Starts(argument, L"touch:", rest)) {
            Touch(rest);
        } else if (Starts(argument, L"child:", rest)) {
            const size_t colon = rest.find(L':');
            wchar_t self[MAX_PATH];
            GetModuleFileNameW(nullptr, self, MAX_PATH);
            std::wstring line = L"\"" + std::wstring(self) + L"\" sleep:" + rest.substr(0, colon) + L" \"touch:"
                              + rest.substr(colon + 1) + L"\"";
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION started{};
            if (CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started)) {
                CloseHandle(started.hThread);
                CloseHandle(started.hProcess);
            }
        } else if (Starts(argument, L"hold:", rest)) {
            // Left open on purpose: the system closes it when the program ends.
            CreateFileW(rest.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        } else if (Starts(argument, L"line:", rest)) {
            std::printf("%s\n", std::string(std::wcstoul(rest.c_str(), nullptr, 10), 'y').c_str());
        } else if (argument == L"flood") {
            const std::string chunk(4096, 'x');
            for (;;) {
                std::fwrite(chunk.data(), 1, chunk.size(), stdout);
                std::fflush(stdout);
            }
        } else if (Starts(argument, L"exit:", rest)) {
            std::fflush(stdout);
            return static_cast<int>(std::wcstoul(rest.c_str(), nullptr, 10));
        }
        std::fflush(stdout);
        std::fflush(stderr);
    }
    return 0;
}
