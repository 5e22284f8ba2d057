#pragma once

#include "diagnostics.h"
#include "payload.h"

#include <filesystem>
#include <optional>

namespace tevpack {

// Reads the manifest and the files it names; answers nothing when
// `diagnostics` holds an error. Paths in the manifest are relative to its
// folder.
std::optional<Payload> CompileManifest(const std::filesystem::path& manifest, Diagnostics& diagnostics);

// The standard commands: their numbers in TEVStdCommands and their columns.
const CommandTable* FindStandardCommand(const std::string& command);

} // namespace tevpack
