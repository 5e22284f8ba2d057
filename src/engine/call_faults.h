#pragma once

// A switch that makes one call to the machine fail, as a full disk, a held
// file or a denied key would, to show what an operation that lives through
// the failure leaves.
//
// Only the test build has it (engine/test_switches.h), and only the
// environment variable TEV_TEST_ONLY_FAIL_CALL arms it:
//
//   KIND:N:ERROR       the N-th call of KIND (counted from 1) fails with the
//                      Windows error ERROR (decimal)
//   KIND:N:ERROR:on    that call and every later one of KIND fail
//   KIND:N:ERROR:all   that call and every later call of any kind fail: a
//                      device that dies
//
//   KIND  any | create | read | write | flush | move | delete | attributes |
//         times | folder | registry | security | database
//
// When TEV_TEST_ONLY_FAIL_CALL_REPORT names a file, the first failed call
// appends one line to it: "N CALL ERROR" (CALL such as "MoveFileExW" or
// "sqlite3 xWrite"), and a process that ends normally appends
// "calls C", C the calls of the kind it counted: a loop learns its range
// from a run with an N beyond it.
//
// Design. The seam sits between our modules and the system, not in our code:
// nobody writes a call differently for it, and code added later is covered
// the day it is written.
//  - Win32. When the engine library is loaded with the switch set, it
//    rewrites its own import address table so that the listed kernel32,
//    advapi32 and shell32 imports lead to a wrapper that counts the call and
//    either fails it (the function's own failure value, the error set as
//    last error or returned as status) or passes it on unchanged. Its
//    LoadLibraryExW import is wrapped as well: every library the engine
//    loads (the command libraries, the standard one among them) gets the
//    same rewrite before the engine takes its first entry point. The
//    imports are matched by name, so a forwarded export makes no difference.
//  - SQLite. A VFS of our own, registered as the default, wraps the one
//    SQLite brings: opening, reading, writing, truncating, syncing and
//    deleting are counted as "database" calls and may fail with SQLite's
//    own error for them (SQLITE_FULL for a full disk). While the wrapped VFS
//    works, the Win32 wrappers count nothing: one failure at one place.
//  - The switch is read once, when the library is loaded; a test sets it in
//    the environment of the process it starts. Calls are counted for the
//    whole process, over all threads.
// The shipped engine holds none of it: this file's code is compiled only
// with TEV_TEST_SWITCHES, and nothing outside it refers to the switch.
//
// Not counted, because they change nothing and fail only where a changing
// call fails too: attribute and existence queries, enumeration, closing a
// handle, positioning in a file, locking by SQLite, the calls of the C++
// runtime.
