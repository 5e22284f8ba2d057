#include "engine/progress_range.h"

#include <gtest/gtest.h>

TEST(ProgressRange, StartsEmptyAndIgnoresARangeOfNothing)
{
    ProgressRange range;
    range.BeginRange(0, 95);
    EXPECT_EQ(range.total, 0u);
    EXPECT_EQ(range.lastPosition, -1);
    EXPECT_EQ(range.base, 0.0);
    EXPECT_EQ(range.scale, 0.0);
    EXPECT_EQ(range.end, 0.0);
    EXPECT_EQ(range.Value(), 0.0);

    range.BeginRange(10, 50);
    // Position 4 of 10 in a range of 50 makes 4 * 50 / 10 = 20, and the empty range that follows
    // must leave this as it is.
    range.UpdatePosition(4);
    range.BeginRange(0, 100);
    EXPECT_EQ(range.total, 10u);
    EXPECT_EQ(range.lastPosition, 4);
    EXPECT_DOUBLE_EQ(range.Value(), 20.0);
}

TEST(ProgressRange, RepeatedPositionIsNoNewsAndPositionsPastTotalCountAsTotal)
{
    ProgressRange range;
    range.BeginRange(4, 100);
    EXPECT_TRUE(range.UpdatePosition(2));
    EXPECT_FALSE(range.UpdatePosition(2));
    EXPECT_DOUBLE_EQ(range.Value(), 50.0);
    // 9 counts as 4, the total, so the later 4 and 100 bring nothing new.
    EXPECT_TRUE(range.UpdatePosition(9));
    EXPECT_DOUBLE_EQ(range.Value(), 100.0);
    EXPECT_FALSE(range.UpdatePosition(4));
    EXPECT_FALSE(range.UpdatePosition(100));
}

TEST(ProgressRange, TwoPhasesEndAtExactlyOneHundred)
{
    ProgressRange range;
    range.BeginRange(3, 95);
    double highest = 0;
    for (uint64_t p = 0; p <= 3; ++p) {
        ASSERT_TRUE(range.UpdatePosition(p));
        EXPECT_GE(range.Value(), highest);
        highest = range.Value();
    }
    EXPECT_DOUBLE_EQ(highest, 95.0);

    range.BeginRange(7, 100);
    EXPECT_EQ(range.base, 95.0);
    for (uint64_t p = 1; p <= 7; ++p) {
        ASSERT_TRUE(range.UpdatePosition(p));
        EXPECT_GE(range.Value(), highest);
        highest = range.Value();
    }
    // Exact equality, so 95 plus seven sevenths of 5 may not end a rounding error short of 100.
    EXPECT_EQ(range.Value(), 100.0);
    EXPECT_EQ(range.end, 100.0);
}

TEST(ProgressRange, SharesAreOfWhatRemainsAndCappedAtOneHundred)
{
    ProgressRange range;
    range.BeginRange(1, 50);
    range.BeginRange(1, 50);
    EXPECT_DOUBLE_EQ(range.base, 50.0);
    EXPECT_DOUBLE_EQ(range.end, 75.0);
    // 250 percent of the remaining 25 would reach 137.5.
    range.BeginRange(1, 250);
    EXPECT_DOUBLE_EQ(range.end, 100.0);
    EXPECT_TRUE(range.UpdatePosition(1));
    EXPECT_DOUBLE_EQ(range.Value(), 100.0);
}

// A phase that counted nothing updates the range before it: before any
// phase that divided by zero, after one it moved the bar back.
TEST(ProgressRange, NoPhaseAndPositionsBelowTheLastAreNoNews)
{
    ProgressRange range;
    EXPECT_FALSE(range.UpdatePosition(0));
    EXPECT_FALSE(range.UpdatePosition(5));
    EXPECT_EQ(range.Value(), 0.0);

    range.BeginRange(2, 50);
    range.BeginRange(3, 100);
    EXPECT_TRUE(range.UpdatePosition(3));
    // Position 0 would show 50 and position 1 about 66.7, both behind the 100 already shown.
    EXPECT_FALSE(range.UpdatePosition(0));
    EXPECT_FALSE(range.UpdatePosition(1));
    EXPECT_DOUBLE_EQ(range.Value(), 100.0);
}

// A phase of many steps: a report for each would cost the host a call per
// file. Reported are the first and last position, each 1 % of the phase,
// and whatever comes 50 ms after the last report.
TEST(ProgressRange, ManyStepsAreReportedEveryPercentOrEveryFiftyMilliseconds)
{
    struct Case {
        const char* name;
        uint64_t total;
        uint64_t msPerStep;
        uint64_t reports;
    };
    const Case cases[] = {
        {"10,000 steps at once", 10000, 0, 101},
        {"10,000 steps, 20 ms each", 10000, 20, 3334},
        {"10,000 steps, 50 ms each", 10000, 50, 10000},
        {"50 steps, each more than 1 %", 50, 0, 50},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        ProgressRange range;
        range.BeginRange(test.total, 100);
        uint64_t reports = 0;
        double reported = 0;
        for (uint64_t p = 1; p <= test.total; ++p) {
            if (!range.UpdatePosition(p, 1000 + p * test.msPerStep))
                continue;
            ++reports;
            EXPECT_GE(range.Value(), reported);
            reported = range.Value();
        }
        EXPECT_NEAR(static_cast<double>(reports), static_cast<double>(test.reports), 2.0);
        EXPECT_DOUBLE_EQ(reported, 100.0) << "the last position is always reported";
    }
}
