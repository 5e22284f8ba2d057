#pragma once

namespace stdcommands {

// Running programs hear of a changed environment (WM_SETTINGCHANGE
// "Environment") once for all the changes of an operation: each command
// that changed a variable holds an announcement until it is committed,
// rolled back or deleted, and the last hold to go sends it.
//
//   no holds --hold made----> held (count 1, 2, ...)
//   held --last hold goes---> no holds, the broadcast sent
//
// The broadcast runs on a thread of its own and is waited for at most
// kAnnouncementWaitMilliseconds: windows that answer slowly, each within
// the second a window is given, would otherwise hold the operation (and
// the machine-wide lock) for as many seconds as there are such windows.
// What is left of it then goes on in the background; the thread keeps this
// library loaded until it ends.
inline constexpr unsigned long kAnnouncementWaitMilliseconds = 2000;

class EnvironmentAnnouncement {
public:
    EnvironmentAnnouncement();
    ~EnvironmentAnnouncement();
    EnvironmentAnnouncement(const EnvironmentAnnouncement&) = delete;
    EnvironmentAnnouncement& operator=(const EnvironmentAnnouncement&) = delete;
};

} // namespace stdcommands
