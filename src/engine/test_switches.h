#pragma once

// Switches that tests set in the environment of the processes they start.
// Only the test build reads them: the few files that do are compiled twice,
// with TEV_TEST_SWITCHES for build/bin and the static core, without it for
// what ships (build/ship, the setup folders, the SDK), which holds not even
// the switches' names. A payload sets properties, never the environment, so
// no payload reaches them.
//
//   TEV_TEST_ONLY_TERMINATE_PROCESS_AT  a kill point to arm (kill_points.h)
//   TEV_TESTS_PRIVATE_LOCK_SCOPE        a lock and journals of the process's
//                                       own (operation_lock.h)
//   TEV_TEST_ONLY_FAIL_CALL             a call to the machine to fail, and
//   TEV_TEST_ONLY_FAIL_CALL_REPORT      where to say which (call_faults.h)

#include <optional>
#include <string>

// The value of TEV_TESTS_PRIVATE_LOCK_SCOPE; none when it is not set or the
// build does not read it. A value too long to be a name comes back whole
// enough to be refused.
std::optional<std::wstring> TestLockScopeSwitch();
