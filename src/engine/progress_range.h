#pragma once

#include <cstdint>

// Progress of the whole operation, 0 to 100 percent, built from phases that
// each take a share of what remains.
//
//   (no phase)  --BeginRange(total > 0, share)-->  phase [base, end)
//   phase       --UpdatePosition(p), p new------>  report base + current
//   phase       --BeginRange(total > 0, share)-->  next phase starting at end
//
// BeginRange with total 0 changes nothing. Positions past total count as
// total; a position at or below the last one is no news, and so is any
// position before the first phase.
//
// A report costs the host a call, and a phase of 100,000 steps would make
// 100,000 of them: a new position is news only when it is the first or the
// last of its phase, lies at least 1 % of the phase beyond the position last
// reported, or comes 50 ms or more after the last report.
class ProgressRange {
public:
    static constexpr uint64_t kReportEveryMs = 50;

    void BeginRange(uint64_t total, unsigned share);
    // True when a report is due; the caller then reports Value().
    bool UpdatePosition(uint64_t position);
    // The same at a given time, in milliseconds of a steady clock.
    bool UpdatePosition(uint64_t position, uint64_t nowMs);
    double Value() const { return base + current; }

    uint64_t total = 0;
    int64_t lastPosition = -1;
    int64_t reportedPosition = -1;
    uint64_t reportedAtMs = 0;
    double current = 0;
    double base = 0;
    double scale = 0;
    double end = 0;
};
