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
// total; a position at or below the last one reported is no news, and so is
// any position before the first phase.
class ProgressRange {
public:
    void BeginRange(uint64_t total, unsigned share);
    // True when the position is past the last one; the caller then reports Value().
    bool UpdatePosition(uint64_t position);
    double Value() const { return base + current; }

    uint64_t total = 0;
    int64_t lastPosition = -1;
    double current = 0;
    double base = 0;
    double scale = 0;
    double end = 0;
};
