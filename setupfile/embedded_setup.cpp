#include "embedded_setup.h"

#include "setup_file_format.h"
#include "system_text.h"
#include "tev/handles.h"

#include <zlib.h>

#include <windows.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kInflateChunk = 256 * 1024;

uint32_t Read32(const uint8_t* at)
{
    return uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 | uint32_t{at[3]} << 24;
}

uint64_t Read64(const uint8_t* at) { return uint64_t{Read32(at)} | uint64_t{Read32(at + 4)} << 32; }

// The section in the running program's own image.
bool FindSection(const uint8_t*& data, size_t& size)
{
    const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (std::memcmp(section->Name, setup_file::kSectionName, sizeof setup_file::kSectionName) != 0)
            continue;
        data = base + section->VirtualAddress;
        size = section->Misc.VirtualSize;
        return true;
    }
    return false;
}

// A name that stays inside the folder it is unpacked into.
bool IsPlainRelativeName(const std::wstring& name)
{
    if (name.empty() || name.front() == L'\\' || name.back() == L'\\')
        return false;
    if (name.find_first_of(L"/:*?\"<>|") != std::wstring::npos)
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find(L'\\', start);
        if (end == std::wstring::npos)
            end = name.size();
        const std::wstring part = name.substr(start, end - start);
        if (part.empty() || part == L"." || part == L"..")
            return false;
        start = end + 1;
    }
    return true;
}

bool WriteAll(HANDLE file, const uint8_t* data, size_t size)
{
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min<size_t>(size, 1u << 24));
        DWORD written = 0;
        if (!WriteFile(file, data, piece, &written, nullptr) || written != piece)
            return false;
        data += piece;
        size -= piece;
    }
    return true;
}

// The file's bytes into `out`; false with `failure` (the system's error
// is in GetLastError() for a failed write).
bool WriteContent(HANDLE out, const EmbeddedFile& file, std::wstring& failure)
{
    if (!file.deflated) {
        if (WriteAll(out, file.stored, static_cast<size_t>(file.size)))
            return true;
        failure = SystemErrorText(GetLastError());
        return false;
    }
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK) {
        failure = L"cannot start decompressing";
        return false;
    }
    std::vector<uint8_t> chunk(kInflateChunk);
    uint64_t produced = 0;
    const uint8_t* next = file.stored;
    uint64_t left = file.storedSize;
    int status = Z_OK;
    bool written = true;
    while (written && status == Z_OK) {
        if (stream.avail_in == 0 && left > 0) {
            const uInt piece = static_cast<uInt>(std::min<uint64_t>(left, 1u << 24));
            stream.next_in = const_cast<Bytef*>(next);
            stream.avail_in = piece;
            next += piece;
            left -= piece;
        }
        stream.next_out = chunk.data();
        stream.avail_out = static_cast<uInt>(chunk.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const size_t got = chunk.size() - stream.avail_out;
        produced += got;
        written = produced <= file.size && WriteAll(out, chunk.data(), got);
        if (status == Z_BUF_ERROR && stream.avail_in == 0 && left == 0)
            break;
    }
    const DWORD error = GetLastError();
    inflateEnd(&stream);
    if (status == Z_STREAM_END && written && produced == file.size)
        return true;
    failure = written || produced > file.size ? L"its compressed bytes are damaged" : SystemErrorText(error);
    return false;
}

// Removes what UnpackInto made, newest first, when it cannot finish.
class Undo {
public:
    void File(const std::wstring& path) { made.push_back({path, false}); }
    void Folder(const std::wstring& path) { made.push_back({path, true}); }
    void Keep() { made.clear(); }
    ~Undo()
    {
        for (auto it = made.rbegin(); it != made.rend(); ++it)
            it->second ? RemoveDirectoryW(it->first.c_str()) : DeleteFileW(it->first.c_str());
    }

private:
    std::vector<std::pair<std::wstring, bool>> made;
};

} // namespace

bool EmbeddedSetup::Open(const SystemCrypto& crypto, std::wstring& failure)
{
    using namespace setup_file;
    const uint8_t* section = nullptr;
    size_t size = 0;
    if (!FindSection(section, size)) {
        failure = L"this program holds no setup";
        return false;
    }
    constexpr const wchar_t* kDamaged = L"this setup file is damaged or was changed after it was made";
    if (size < kHeaderSize || std::memcmp(section + kMagicOffset, kMagic, sizeof kMagic) != 0
        || Read32(section + kFormatOffset) != kFormat) {
        failure = kDamaged;
        return false;
    }
    const uint64_t bodySize = Read64(section + kBodySizeOffset);
    if (bodySize > size - kHeaderSize) {
        failure = kDamaged;
        return false;
    }
    const uint8_t* body = section + kHeaderSize;
    std::array<uint8_t, 32> digest{};
    if (!crypto.Sha256(body, static_cast<size_t>(bodySize), digest)) {
        failure = L"the system's SHA-256 (bcrypt.dll) is not available to check this setup file";
        return false;
    }
    if (std::memcmp(digest.data(), section + kDigestOffset, kDigestSize) != 0) {
        failure = std::wstring(kDamaged) + L" (its SHA-256 does not match)";
        return false;
    }

    // The digest holds: what follows was written by tevpack, and is still
    // read with care, as a fault there must not write outside the folder.
    const uint32_t count = Read32(section + kEntryCountOffset);
    const uint8_t* at = body;
    const uint8_t* end = body + bodySize;
    files.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (static_cast<size_t>(end - at) < kEntryFixedSize) {
            failure = kDamaged;
            return false;
        }
        EmbeddedFile file;
        const uint32_t nameSize = Read32(at);
        file.deflated = (Read32(at + 4) & kDeflated) != 0;
        file.storedSize = Read64(at + 8);
        file.size = Read64(at + 16);
        at += kEntryFixedSize;
        if (nameSize == 0 || nameSize > kMaxNameSize || nameSize > static_cast<size_t>(end - at)
            || file.storedSize > static_cast<uint64_t>(end - at) - nameSize
            || (!file.deflated && file.storedSize != file.size)) {
            failure = kDamaged;
            return false;
        }
        file.name = Wide(std::string(reinterpret_cast<const char*>(at), nameSize));
        if (!IsPlainRelativeName(file.name)) {
            failure = std::wstring(kDamaged) + L" (a file name leaves its folder)";
            return false;
        }
        file.stored = at + nameSize;
        at += nameSize + file.storedSize;
        files.push_back(file);
    }
    // The count lies outside what the digest covers: one lowered would
    // leave files out unseen.
    if (at != end) {
        failure = kDamaged;
        return false;
    }
    return true;
}

bool EmbeddedSetup::UnpackInto(const std::wstring& folder, std::wstring& failure) const
{
    Undo undo;
    for (const EmbeddedFile& file : files) {
        const std::wstring path = folder + L"\\" + file.name;
        // The folders on the way, each made here or already made here.
        for (size_t separator = file.name.find(L'\\'); separator != std::wstring::npos;
             separator = file.name.find(L'\\', separator + 1)) {
            const std::wstring between = folder + L"\\" + file.name.substr(0, separator);
            if (CreateDirectoryW(between.c_str(), nullptr))
                undo.Folder(between);
            else if (GetLastError() != ERROR_ALREADY_EXISTS) {
                failure = L"cannot make the folder " + between + L": " + SystemErrorText(GetLastError());
                return false;
            }
        }
        tev::FileHandle out = tev::OwnFileHandle(
            CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!out) {
            failure = L"cannot create " + path + L": " + SystemErrorText(GetLastError());
            return false;
        }
        undo.File(path);
        std::wstring why;
        if (!WriteContent(out.get(), file, why)) {
            failure = L"cannot write " + path + L": " + why;
            return false;
        }
    }
    undo.Keep();
    return true;
}
