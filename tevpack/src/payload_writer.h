#pragma once

#include "payload.h"

#include <filesystem>
#include <string>

namespace tevpack {

// Writes Install.db and the assets into a folder beside `out`, then puts
// that folder in place of `out`: `out` changes only when everything was
// written. A folder `out` that is neither empty nor a payload (no
// Install.db) is not replaced, nor one that is or holds what the build
// reads (the manifest, a source), nor one inside a source folder, which
// the next build would pack into the payload; nothing is written then.
bool WritePayload(const Payload& payload, const std::filesystem::path& out, std::string& error);

// Writes only Install.db, which must not exist yet.
bool WriteInstallDatabase(const Payload& payload, const std::filesystem::path& file, std::string& error);

} // namespace tevpack
