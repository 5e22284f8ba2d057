#pragma once

// The probe command library's journal, read by the tests through the
// library's exported TestJournal.

#include <set>
#include <string>
#include <vector>

// Argument columns of every probe command table, after sequenceNum.
enum ProbeArgument {
    kProbeName = 0,      // the command's name in messages and the journal
    kProbePerform,       // "ok" (also empty), "fail", "throw", "throw-unknown",
                         // "until-cancelled": succeeds once the controller asks to stop, or
                         // "until-exists:PATH": succeeds once a file or folder is at PATH, or
                         // "load:NAME": loads the library NAME by that name alone, logs (level 3)
                         // "probe <name> loaded <path>" or "... loaded nothing", and succeeds
    kProbeRollback,      // "ok" (also empty), "fail", "throw", or "until-second-ctrl-c":
                         // succeeds once the process has received two console control events
    kProbeCommit,        // "ok" (also empty), "fail", "throw"
    kProbeStatus,        // GetCommandObject's answer; empty is 0
    kProbeCount,         // objects to make; empty is 1
    kProbeMessage,       // logged through the command's logger in each step
    kProbeUninstall,     // undo rows: "table|values", several joined by ";;"
};

// The library's number (CommandLib) selects the kind of command:
//   1  a probe command driven by the columns above;
//   2, 3  a deletion that fails while a file or folder exists at the path in
//      argument 0 (2) or argument 1 (3), as a locked file would make it fail.
enum ProbeKind { kProbeCommand = 1, kDeletionAtFirst = 2, kDeletionAtSecond = 3 };

using ProbeJournal = std::vector<std::string>;
extern "C" typedef ProbeJournal* (*TestJournalFunction)();

// Calls of the library that throw a std::runtime_error "<call> of <name>
// threw" ("<call> threw" without a name) instead of answering, read through the exported TestThrows. An
// entry is a call alone (every object, or the library's own entry points)
// or "<call> <command name>":
//   GetCommandObject (by argument 0), SetTEVController, SetLogger,
//   SetInstallSequenceNumber, Perform, GetUnistallDBQueryString,
//   GetCommandName, delete (the destructor, after its journal entry).
using ProbeThrowList = std::set<std::string>;
extern "C" typedef ProbeThrowList* (*TestThrowsFunction)();
