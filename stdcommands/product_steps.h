#pragma once

#include "step.h"

#include <cstdint>
#include <vector>

namespace stdcommands {

// RegisterProduct, and its undo row RegistryRestore for a value of the entry
// that was there before.
int32_t MakeRegisterProduct(Step& step, std::vector<TEVCommand*>& commands);
int32_t MakeRegistryRestore(Step& step, std::vector<TEVCommand*>& commands);
// EnvironmentVariable and its undo row EnvironmentUndo.
int32_t MakeEnvironmentCommand(int32_t number, Step& step, std::vector<TEVCommand*>& commands);
// CreateShortcut.
int32_t MakeCreateShortcut(Step& step, std::vector<TEVCommand*>& commands);
// RunProgram and its undo row UninstallProgram; `controller` is asked
// while a program runs whether to go on.
int32_t MakeProgramCommand(int32_t number, Step& step, TEVController* controller, std::vector<TEVCommand*>& commands);

} // namespace stdcommands
