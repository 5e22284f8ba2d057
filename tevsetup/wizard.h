#pragma once

// The window a person installing sees. Pages, and what moves between them:
//
//   WELCOME  -> FOLDER    [Next]           install and reinstall
//   FOLDER   -> WELCOME   [Back]
//   FOLDER   -> PROGRESS  [Install]        the engine's thread starts
//   CONFIRM  -> PROGRESS  [Uninstall]      uninstall, cache and recover
//   PROGRESS -> END       [kFinishedMessage]
//   any page before PROGRESS -> closed     [Cancel, Esc, closing]: exit 1602, nothing done
//   END      -> closed    [Close, Enter, Esc, closing]: the operation's exit code
//
// On PROGRESS, Cancel, Esc and closing the window ask once whether to roll
// back; Yes makes the engine stop at its next question and roll back. The
// passive UI level shows PROGRESS alone, cancels without asking and closes
// itself at the end.

#include "engine_worker.h"
#include "payload_info.h"
#include "setup_options.h"

#include <windows.h>

#include <memory>
#include <string>

struct WizardInput {
    const SetupOptions& options;
    const HostCommand& command;  // INSTALLDIR chosen on the folder page is added to a copy
    const PayloadInfo& payload;
    HostProgram program;
    HostLog& log;
    WindowLink& link;  // the log's sink, which the window's messages come through
    std::string logPath;
    std::wstring logFile;
};

// Appends `text` to the file of --texts; nothing when `path` is empty.
void AppendToTextsFile(const std::wstring& path, const std::wstring& text);

// Runs the window until it closes; answers the exit code.
int RunWizard(const WizardInput& input);
