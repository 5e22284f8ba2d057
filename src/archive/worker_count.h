#pragma once

#include <windows.h>

#include <algorithm>
#include <atomic>

namespace archive_internal {

// How many workers one of the archive's pools starts: the machine's
// processors, at most `most`, unless a test has set a number (0: none,
// the calling thread does the work itself).
class WorkerCount {
public:
    explicit constexpr WorkerCount(unsigned most) : most(most) {}

    unsigned Get() const
    {
        const unsigned chosen = set.load();
        if (chosen != kMachineDefault)
            return std::min(chosen, most);
        SYSTEM_INFO system;
        GetNativeSystemInfo(&system);
        return std::clamp<unsigned>(system.dwNumberOfProcessors, 1, most);
    }
    void Set(unsigned workers) { set = workers; }
    void Reset() { set = kMachineDefault; }

private:
    static constexpr unsigned kMachineDefault = ~0u;
    const unsigned most;
    std::atomic<unsigned> set{kMachineDefault};
};

} // namespace archive_internal
