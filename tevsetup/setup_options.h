#pragma once

// The command line of tevsetup: tevhost's, with the verb optional and the
// payload beside the program by default, and the UI level.
//
//   tevsetup [/quiet | /passive] [VERB] [PAYLOAD] [NAME=VALUE ...] [OPTIONS]
//
// The UI level may stand anywhere; so may the two switches that tests use,
// --texts FILE, --pause-at PERCENT|commit and --ui-language de|en. Without a UI level,
// "--verbosity 1" (failures only, the registered quiet uninstall line)
// is the quiet level: tevsetup has no console to show failures on. Everything else reaches tevhost's
// parser, with "install" put first when no verb leads and, for a verb that
// takes a payload, the payload beside the program put last when none was
// given.

#include "command_line.h"

#include <optional>
#include <string>
#include <vector>

enum class UiLevel {
    Quiet,    // no window at all
    Passive,  // the progress page only; no questions, and it closes itself
    Full,     // the wizard
};

// SetupOptions::pauseAt for the pause at the engine's commit point.
inline constexpr int kPauseAtCommit = 1000;

struct SetupOptions {
    UiLevel ui = UiLevel::Full;
    // --texts: every page's texts, read back from its controls, are
    // appended to this file when the page is shown.
    std::wstring textsFile;
    // --pause-at: the engine's thread waits once the progress reaches this
    // percentage (or, given "commit", once it passed its commit point)
    // until the user has asked to cancel, so that a test cancels at a known
    // point.
    std::optional<int> pauseAt;
    // --ui-language de|en: the texts' language instead of the user's UI
    // language, for tests on a system that has only one.
    std::optional<unsigned short> uiLanguage;
    // What went to tevhost's parser, and its answer.
    std::vector<std::wstring> arguments;
    ParsedCommandLine parsed;
};

// `arguments` without the program name; `defaultPayload` the payload that
// lies beside the program, empty when there is none.
SetupOptions ParseSetupCommandLine(const std::vector<std::wstring>& arguments, const std::wstring& defaultPayload);

// The payload beside the program in `folder`: its "payload" subfolder, or
// the folder itself, whichever holds Install.db; empty when neither does.
std::wstring PayloadBesideProgram(const std::wstring& folder);

std::string SetupUsageText();
