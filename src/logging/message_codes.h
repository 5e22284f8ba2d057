#pragma once

#include "tev/log_appender.h"

// Message codes: "D", the area (B databases, F files and folders, S payload
// content, W the engine's workflow) and three digits. Each code names one
// kind of failure; the texts that go with the codes are in logging/messages.h.
namespace code {
inline constexpr char DB001[] = "DB001";
inline constexpr char DB002[] = "DB002";
inline constexpr char DB003[] = "DB003";
inline constexpr char DB004[] = "DB004";
inline constexpr char DB005[] = "DB005";
inline constexpr char DB008[] = "DB008";
inline constexpr char DB009[] = "DB009";
inline constexpr char DB010[] = "DB010";
inline constexpr char DB011[] = "DB011";  // a database file is damaged
inline constexpr char DF012[] = "DF012";
inline constexpr char DF016[] = "DF016";
inline constexpr char DF027[] = "DF027";
inline constexpr char DF040[] = "DF040";
inline constexpr char DF057[] = "DF057";
inline constexpr char DF070[] = "DF070";  // an engine folder is reached through a link
inline constexpr char DF071[] = "DF071";  // a backup folder keeps what an interrupted operation left
inline constexpr char DF072[] = "DF072";  // an engine folder has an owner it does not trust
inline constexpr char DS002[] = "DS002";
inline constexpr char DS003[] = "DS003";
inline constexpr char DS005[] = "DS005";
inline constexpr char DS006[] = "DS006";
inline constexpr char DS007[] = "DS007";
inline constexpr char DS010[] = "DS010";
inline constexpr char DS070[] = "DS070";  // a command library's name is a path
inline constexpr char DS071[] = "DS071";  // a command library built with another toolchain is refused
inline constexpr char DS072[] = "DS072";  // a command library names no toolchain
inline constexpr char DS073[] = "DS073";  // a command library's undo table description is not used
inline constexpr char DW008[] = "DW008";
inline constexpr char DW013[] = "DW013";
inline constexpr char DW062[] = "DW062";
inline constexpr char DW063[] = "DW063";
inline constexpr char DW070[] = "DW070";  // a payload code that cannot be a file name
// The payload operation lock: another operation holds it and this one
// waits (DW090) or gives up (DW091); its owner died (DW092); the system
// refuses it, or a test scope is not a name (DW093); its name is taken by
// something no operation made (DW097).
inline constexpr char DW090[] = "DW090";
inline constexpr char DW091[] = "DW091";
inline constexpr char DW092[] = "DW092";
inline constexpr char DW093[] = "DW093";
inline constexpr char DW097[] = "DW097";
// The journal of interrupted operations: a step of a recovery could not be
// done (DW094); the journal of this operation cannot be written (DW095); a
// backup that no journal names is kept or discarded (DW096).
inline constexpr char DW094[] = "DW094";
inline constexpr char DW095[] = "DW095";
inline constexpr char DW096[] = "DW096";
// The operation was kept, and what it could not replace or delete while a
// program held it open is left for the system's next start.
inline constexpr char DW098[] = "DW098";
// The operation was kept, and a file that goes with it (an uninstalled
// payload's own database) could not be deleted: its journal stays, and the
// next recovery deletes it.
inline constexpr char DW099[] = "DW099";
} // namespace code

// Levels as the engine uses them.
namespace level {
inline constexpr int kFatal = TEVLevelFatal;
inline constexpr int kHandled = TEVLevelHandled;
inline constexpr int kCommand = TEVLevelCommand;
inline constexpr int kProgress = TEVLevelProgress;
inline constexpr int kDetail = TEVLevelDetail;
} // namespace level
