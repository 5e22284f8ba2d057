#pragma once

// The log as programs read it (--log-format json): one JSON object per
// line, the same content as the text form, its parts apart:
//
//   {"time":"2027-01-04T05:44:32.123Z","source":"engine","level":3,
//    "code":"DW063","step":2,"text":"Command B failed.(Seq 2)"}
//
// time     UTC, ISO 8601 with milliseconds.
// source   "engine" for the engine's messages, else the host's name.
// level    the engine's level, 1 (fatal) to 5 (detail); null for the host's lines.
// code     the message code ("DW063") an engine message begins with, or null.
// step     the sequence number of the step the message is about (its text
//          ends with "(Seq N)"), or null.
// text     the message without its code; the host's line as it is.
// suppressed  present (true) for a message logged while the engine had
//          logging switched off.

#include "console_log.h"

#include <windows.h>

#include <string>

std::string JsonLogLine(const LogRecord& record, const SYSTEMTIME& utc);

// `text` as a JSON string, quotes included.
std::string JsonString(const std::string& text);
