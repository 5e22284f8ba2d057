#pragma once

// Named points at which a test ends the process at once, to show what an
// operation leaves when it dies there and that recovery mends it.
//
// Only the test build has them (engine/test_switches.h), and only the
// environment variable TEV_TEST_ONLY_TERMINATE_PROCESS_AT arms one: "NAME"
// or "NAME:N" (the N-th time the point is reached, counted from 1). At the
// point the process ends with TerminateProcess and exit code
// kKillPointExitCode: nothing runs after it, as when the machine loses power.
//
// Points:
//   perform      after a command's Perform answered, before the next step
//   extract      after an asset file was written during extraction
//   uninstall-rows after a command's undo rows were written, inside the
//                uninstall database's open transaction
//   uninstall-db while the uninstall database is written (before its move)
//   commit       after a command was committed
//   rollback     after a command was rolled back
//   recovery     after a recovery step was done

inline constexpr unsigned kKillPointExitCode = 0x4B;

// Does nothing in what ships: the callers are compiled once for both builds.
void ReachKillPoint(const char* name);
