#pragma once

// The single-file setup: a Windows program that carries the setup folder
// (tevsetup.exe, the engine, the libraries, the uninstall template) and a
// payload in a section of its own, and unpacks them into a protected folder
// before it runs the setup (setupfile/).

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tevpack {

// Writes the program `out` from the setup kit `kit` (the folder that holds
// the stub program, tevsetupfile.exe, beside the files of a setup folder)
// and the payload folder `payload`. The same kit and payload always give
// the same bytes. `out` is written beside itself and put in place only
// when whole; on failure it is as it was and `error` says why.
bool WriteSetupFile(const std::filesystem::path& kit, const std::filesystem::path& payload,
                    const std::filesystem::path& out, std::string& error);

// One file of the setup folder: its name inside the folder ('\' between
// folders) and its bytes.
struct SetupEntry {
    std::string name;
    std::vector<uint8_t> bytes;
};

// The section's content: header, digest, entries (setupfile/setup_file_format.h).
std::vector<uint8_t> SetupSection(const std::vector<SetupEntry>& entries);

// Adds the section `name` holding `content` at the end of the 32-bit PE
// program `image`, read-only initialised data, and sets the image size and
// the checksum anew. A program with a signature, bytes after its last
// section, a symbol table or no room for one more section header is
// refused: the section must be the last thing in the file, and a signature
// is made after it.
bool AddSection(std::vector<uint8_t>& image, const std::string& name, const std::vector<uint8_t>& content,
                std::string& error);

} // namespace tevpack
