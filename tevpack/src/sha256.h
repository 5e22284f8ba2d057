#pragma once

// SHA-256, for the digest a single-file setup checks before it unpacks.
// Portable, so that tevpack and tevpack.exe write the same bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tevpack {

class Sha256 {
public:
    Sha256();
    void Add(const void* data, size_t size);
    std::array<uint8_t, 32> Finish();

private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state;
    std::array<uint8_t, 64> pending{};
    size_t pendingSize = 0;
    uint64_t totalSize = 0;
};

std::string HexDigest(const std::array<uint8_t, 32>& digest);

} // namespace tevpack
