#include "system_crypto.h"

#include <algorithm>

namespace {

using AlgorithmHandle = void*;
using HashHandle = void*;
using OpenAlgorithm = LONG(WINAPI*)(AlgorithmHandle*, const wchar_t*, const wchar_t*, ULONG);
using CloseAlgorithm = LONG(WINAPI*)(AlgorithmHandle, ULONG);
using CreateHash = LONG(WINAPI*)(AlgorithmHandle, HashHandle*, UCHAR*, ULONG, UCHAR*, ULONG, ULONG);
using HashData = LONG(WINAPI*)(HashHandle, UCHAR*, ULONG, ULONG);
using FinishHash = LONG(WINAPI*)(HashHandle, UCHAR*, ULONG, ULONG);
using DestroyHash = LONG(WINAPI*)(HashHandle);
using GenRandom = LONG(WINAPI*)(AlgorithmHandle, UCHAR*, ULONG, ULONG);

constexpr ULONG kSystemPreferredRng = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
constexpr ULONG kChunk = 1u << 24;

template <typename Function>
Function Procedure(HMODULE library, const char* name)
{
    return library == nullptr ? nullptr : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}

} // namespace

SystemCrypto::SystemCrypto() : library(LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {}

SystemCrypto::~SystemCrypto()
{
    if (library != nullptr)
        FreeLibrary(library);
}

bool SystemCrypto::Sha256(const uint8_t* data, size_t size, std::array<uint8_t, 32>& digest) const
{
    const auto open = Procedure<OpenAlgorithm>(library, "BCryptOpenAlgorithmProvider");
    const auto close = Procedure<CloseAlgorithm>(library, "BCryptCloseAlgorithmProvider");
    const auto create = Procedure<CreateHash>(library, "BCryptCreateHash");
    const auto add = Procedure<HashData>(library, "BCryptHashData");
    const auto finish = Procedure<FinishHash>(library, "BCryptFinishHash");
    const auto destroy = Procedure<DestroyHash>(library, "BCryptDestroyHash");
    if (!open || !close || !create || !add || !finish || !destroy)
        return false;
    AlgorithmHandle algorithm = nullptr;
    if (open(&algorithm, L"SHA256", nullptr, 0) != 0)
        return false;
    HashHandle hash = nullptr;
    bool done = create(algorithm, &hash, nullptr, 0, nullptr, 0, 0) == 0;
    for (size_t at = 0; done && at < size; at += kChunk) {
        const ULONG piece = static_cast<ULONG>(std::min<size_t>(kChunk, size - at));
        done = add(hash, const_cast<UCHAR*>(data + at), piece, 0) == 0;
    }
    done = done && finish(hash, digest.data(), static_cast<ULONG>(digest.size()), 0) == 0;
    if (hash != nullptr)
        destroy(hash);
    close(algorithm, 0);
    return done;
}

bool SystemCrypto::Random(void* buffer, size_t size) const
{
    const auto generate = Procedure<GenRandom>(library, "BCryptGenRandom");
    return generate && generate(nullptr, static_cast<UCHAR*>(buffer), static_cast<ULONG>(size), kSystemPreferredRng) == 0;
}
