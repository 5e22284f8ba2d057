#include "engine/kill_points.h"

#if defined(TEV_TEST_SWITCHES)

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct ArmedPoint {
    std::string name;
    long long at = 1;
};

ArmedPoint ReadArmedPoint()
{
    ArmedPoint point;
    char value[128];
    const DWORD length = GetEnvironmentVariableA("TEV_TEST_ONLY_TERMINATE_PROCESS_AT", value, sizeof value);
    if (length == 0 || length >= sizeof value)
        return point;
    point.name.assign(value, length);
    // "commit:3" becomes name "commit" and at 3; the number has to be read before the resize cuts
    // it off.
    if (const size_t colon = point.name.find(':'); colon != std::string::npos) {
        point.at = std::atoll(point.name.c_str() + colon + 1);
        point.name.resize(colon);
    }
    return point;
}

const ArmedPoint kArmed = ReadArmedPoint();
std::atomic<long long> reached{0};

} // namespace

void ReachKillPoint(const char* name)
{
    if (kArmed.name.empty() || kArmed.name != name)
        return;
    if (++reached == kArmed.at)
        TerminateProcess(GetCurrentProcess(), kKillPointExitCode);
}

#else

void ReachKillPoint(const char*) {}

#endif
