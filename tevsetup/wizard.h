#pragma once

// The window a person installing sees. Pages, and what moves between them:
//
//   WELCOME  -> FOLDER    [Next]           install and reinstall
//   WELCOME  -> PROGRESS  [Next]           installed already: repair or remove, as chosen
//   WELCOME  -> END       [at once]        a newer version is installed, or the payload
//                                          is damaged: nothing is done
//   FOLDER   -> WELCOME   [Back]
//   FOLDER   -> PROGRESS  [Install]        the engine's thread starts
//   CONFIRM  -> PROGRESS  [Uninstall]      uninstall, cache and recover
//   PROGRESS -> END       [kFinishedMessage]
//   any page before PROGRESS -> closed     [Cancel, Esc, closing]: exit 1602, nothing done
//   END      -> closed    [Close, Enter, Esc, closing]: the operation's exit code
//
// On PROGRESS, Cancel, Esc and closing the window ask once whether to roll
// back; while the question is open the engine waits at its next question,
// and Yes makes it stop there and roll back. Once the engine has passed its
// commit point nothing is asked: the operation is kept. The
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
    // An install of a payload that is installed already: the wizard offers
    // to repair it (a reinstall into `installedFolder`, when the product
    // registered one) or to remove it.
    bool installed = false;
    std::wstring installedFolder;
    // An install of a payload that an installed newer one replaces, as a
    // person knows it: the wizard says so and stops. Empty otherwise.
    std::wstring newerInstalled;
    // Why the payload cannot be installed from (PayloadDamage): the wizard
    // says so on its first page. Empty when it is sound.
    std::wstring damage;
    // Another payload operation ran when the setup started: the first page
    // says so, and the operation waits for it (the command's --wait).
    bool anotherRuns = false;
};

// Appends `text` to the file of --texts; nothing when `path` is empty.
void AppendToTextsFile(const std::wstring& path, const std::wstring& text);

// Runs the window until it closes; answers the exit code.
int RunWizard(const WizardInput& input);
