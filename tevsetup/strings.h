#pragma once

// tevsetup's texts, from its string table (strings.rc) in the user's UI
// language: German for German, English for every other. The engine's log
// and the messages it gives stay English.

#include "string_ids.h"

#include <windows.h>

#include <initializer_list>
#include <string>

// The language that Text reads; none chosen: the user's UI language.
void ChooseLanguage(LANGID primaryLanguage);
LANGID ChosenLanguage();

// The text `id` with %1 ... %9 replaced by `inserts`, in order.
std::wstring Text(UINT id, std::initializer_list<std::wstring> inserts = {});
