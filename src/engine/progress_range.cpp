/*
 * Splits what is left of the bar among successive phases and maps a position within the current
 * phase to a percentage, holding back reports that would come too often.
 */
#include "engine/progress_range.h"

#include <algorithm>
#include <chrono>

void ProgressRange::BeginRange(uint64_t newTotal, unsigned share)
{
    if (newTotal == 0)
        return;
    // The share is of the remainder: two phases of 50 get widths 50 and 25, ending at 50 and 75.
    const double width = (100.0 - end) / 100.0 * std::min(share, 100u);
    // Must precede the change to end; a phase left unfinished still counts as complete here.
    base = end;
    total = newTotal;
    lastPosition = -1;
    reportedPosition = -1;
    current = 0;
    scale = width / 100.0;
    end = end + width;
}

bool ProgressRange::UpdatePosition(uint64_t position)
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return UpdatePosition(position,
                          static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
}

bool ProgressRange::UpdatePosition(uint64_t position, uint64_t nowMs)
{
    // Without a phase there is nothing to divide by; a position below the
    // last one would move the bar back within its phase.
    if (total == 0)
        return false;
    const uint64_t p = std::min(position, total);
    if (static_cast<int64_t>(p) <= lastPosition)
        return false;
    lastPosition = static_cast<int64_t>(p);
    // The first test also keeps the unsigned subtraction from seeing -1.
    const bool due = reportedPosition < 0 || p == total
        || static_cast<double>(p - static_cast<uint64_t>(reportedPosition)) * 100.0 >= static_cast<double>(total)
        || nowMs - reportedAtMs >= kReportEveryMs;
    if (!due)
        return false;
    reportedPosition = static_cast<int64_t>(p);
    reportedAtMs = nowMs;
    // At p == total this is the full width, so Value() reaches end.
    current = (static_cast<double>(p) * 100.0 / static_cast<double>(total)) * scale;
    return true;
}
