// Writes a probe payload whose first step holds until the host asks the
// engine to stop, so that the second is refused and the install rolled
// back, for the checks that run tevhost from the Unix side.
//
//   write_hold_payload FOLDER CODE

#include "common/strings.h"

#include "support/probe_payload.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: write_hold_payload FOLDER CODE\n");
        return 2;
    }
    CreateDirectoryW(argv[1], nullptr);
    WriteProbePayload(argv[1], "INSERT INTO Property VALUES ('veltoCode', " + SqlText(WideToUtf8(argv[2])) + ");"
                                   + ProbeStep(1, "A", {.perform = "until-cancelled"}) + ProbeStep(2, "B")
                                   + "UPDATE Probe SET message='holding' WHERE sequenceNum=1;");
    // The fixtures report through GoogleTest, which runs no test here.
    return testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed() ? 1 : 0;
}
