/* A DLL that someone planted beside a downloaded setup file: loaded into
 * any process, it appends that process's file name to the file that
 * TEV_PLANTED_PROBE_LOG names, so that a test sees who loaded it. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t log[MAX_PATH], program[MAX_PATH];
        const DWORD length = GetEnvironmentVariableW(L"TEV_PLANTED_PROBE_LOG", log, MAX_PATH);
        const DWORD named = GetModuleFileNameW(NULL, program, MAX_PATH);
        if (length > 0 && length < MAX_PATH && named > 0 && named < MAX_PATH) {
            HANDLE file = CreateFileW(log, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, NULL);
            if (file != INVALID_HANDLE_VALUE) {
                DWORD written = 0;
                WriteFile(file, program, named * sizeof(wchar_t), &written, NULL);
                WriteFile(file, L"\n", sizeof(wchar_t), &written, NULL);
                CloseHandle(file);
            }
        }
    }
    return TRUE;
}

/* For rundll32, which the test uses to show that the probe does report
 * when it is loaded. */
__declspec(dllexport) void CALLBACK Probe(HWND window, HINSTANCE instance, LPSTR line, int show)
{
    (void)window;
    (void)instance;
    (void)line;
    (void)show;
}
