#pragma once

// Payloads whose steps run the probe command library (TEVTestCommands.dll),
// and the library's journal of what the engine asked of it.

#include "commands/test_library/test_commands.h"

#include <string>
#include <vector>

// Tables of a payload database whose steps run the probe command "Probe".
extern const char kProbeSchema[];

// Writes `folder`\Install.db with the probe's tables, one small asset
// archive (an install needs at least one) and the given steps.
void WriteProbePayload(const std::wstring& folder, const std::string& steps);

// What one probe step does; empty means "ok" / none.
struct ProbeBehaviour {
    std::string perform{};
    std::string rollback{};
    std::string commit{};
    std::string uninstall{};  // undo rows: "table|values", several joined by ";;"
    int condition = 0;
};

// The ExecuteSeq row and the argument row of one probe step.
std::string ProbeStep(int sequence, const std::string& name, const ProbeBehaviour& behaviour = {});

// An SQL text literal with its single quotes doubled.
std::string SqlText(const std::string& text);

// The folder of the running test program: the build's program folder.
std::wstring ProgramFolder();
// The uninstall template with the probe's tables, made by the build.
std::wstring ProbeUninstallTemplate();

ProbeJournal& Journal();
// The probe's calls that throw (see ProbeThrowList); empty at the start of
// every test process.
ProbeThrowList& ProbeThrows();
// The journal entries that begin with `prefix`.
std::vector<std::string> JournalEntries(const std::string& prefix);
