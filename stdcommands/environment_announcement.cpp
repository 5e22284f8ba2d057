#include "environment_announcement.h"

#include <windows.h>

#include <atomic>

namespace stdcommands {

namespace {

// Commands run on the engine's one thread; the count is atomic only so that
// a library used from several threads still sends each announcement once.
std::atomic<int> holds{0};

// A window that does not answer within this time is not waited for.
constexpr UINT kWindowMilliseconds = 1000;

DWORD WINAPI Broadcast(void* module)
{
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(HWND_BROADCAST, WM_SETTINGCHANGE, 0, reinterpret_cast<LPARAM>(L"Environment"),
                        SMTO_ABORTIFHUNG, kWindowMilliseconds, &ignored);
    FreeLibraryAndExitThread(static_cast<HMODULE>(module), 0);
}

void Announce()
{
    // The thread holds a reference to this library, so that unloading it
    // cannot pull the code from under a broadcast still under way.
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&Broadcast), &self))
        return;
    HANDLE thread = CreateThread(nullptr, 0, Broadcast, self, 0, nullptr);
    if (thread == nullptr) {
        FreeLibrary(self);
        return;
    }
    WaitForSingleObject(thread, kAnnouncementWaitMilliseconds);
    CloseHandle(thread);
}

} // namespace

EnvironmentAnnouncement::EnvironmentAnnouncement()
{
    ++holds;
}

EnvironmentAnnouncement::~EnvironmentAnnouncement()
{
    if (--holds == 0)
        Announce();
}

} // namespace stdcommands
