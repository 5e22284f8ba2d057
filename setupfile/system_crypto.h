#pragma once

// SHA-256 and random bytes from the system's cryptography library, loaded
// from the system folder by full search rule: this program must load
// nothing from beside itself, and bcrypt.dll is not among the libraries the
// system always takes from its own folder.

#include <windows.h>

#include <array>
#include <cstddef>
#include <cstdint>

class SystemCrypto {
public:
    SystemCrypto();
    ~SystemCrypto();
    SystemCrypto(const SystemCrypto&) = delete;
    SystemCrypto& operator=(const SystemCrypto&) = delete;

    // False when the library or the algorithm is not there.
    bool Sha256(const uint8_t* data, size_t size, std::array<uint8_t, 32>& digest) const;
    bool Random(void* buffer, size_t size) const;

private:
    HMODULE library = nullptr;
};
