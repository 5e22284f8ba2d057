#pragma once

// The setup folder that this program carries in its section (see
// setup_file_format.h), read from the image the loader mapped: what was
// checked is what is unpacked, and nothing is read from the file again.

#include "system_crypto.h"

#include <cstdint>
#include <string>
#include <vector>

struct EmbeddedFile {
    std::wstring name;       // relative, '\' between folders
    bool deflated = false;
    const uint8_t* stored = nullptr;
    uint64_t storedSize = 0;
    uint64_t size = 0;
};

class EmbeddedSetup {
public:
    // Finds the section, checks its digest and reads its table. False with
    // `failure` saying why: no section, a damaged or altered one, or a
    // table that does not fit its section.
    bool Open(const SystemCrypto& crypto, std::wstring& failure);

    // Writes every file below `folder`, which is there and empty. On
    // failure what was written is removed again and `failure` says why.
    bool UnpackInto(const std::wstring& folder, std::wstring& failure) const;

private:
    std::vector<EmbeddedFile> files;
};
