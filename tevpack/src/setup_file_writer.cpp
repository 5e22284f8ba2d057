#include "setup_file_writer.h"

#include "sha256.h"
#include "utf8_path.h"

#include "setup_file_format.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace tevpack {

namespace fs = std::filesystem;

namespace {

// Offsets in a 32-bit PE program.
constexpr size_t kPeOffsetField = 0x3c;
constexpr size_t kCoffSize = 20;
constexpr size_t kSectionHeaderSize = 40;
constexpr uint16_t kPe32Magic = 0x10b;
// In the COFF header, after the signature.
constexpr size_t kNumberOfSections = 2;
constexpr size_t kPointerToSymbolTable = 8;
constexpr size_t kSizeOfOptionalHeader = 16;
// In the optional header.
constexpr size_t kSizeOfInitializedData = 8;
constexpr size_t kSectionAlignment = 32;
constexpr size_t kFileAlignment = 36;
constexpr size_t kSizeOfImage = 56;
constexpr size_t kSizeOfHeaders = 60;
constexpr size_t kCheckSum = 64;
constexpr size_t kNumberOfRvaAndSizes = 92;
constexpr size_t kDataDirectories = 96;
constexpr size_t kSecurityDirectory = 4;
// In a section header.
constexpr size_t kVirtualSize = 8;
constexpr size_t kVirtualAddress = 12;
constexpr size_t kSizeOfRawData = 16;
constexpr size_t kPointerToRawData = 20;
constexpr size_t kCharacteristics = 36;
constexpr uint32_t kReadOnlyData = 0x00000040 | 0x40000000;  // initialised data, readable

uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at)
{
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16
        | uint32_t{bytes[at + 3]} << 24;
}

uint16_t Read16(const std::vector<uint8_t>& bytes, size_t at)
{
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

void Write32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

void Write16(std::vector<uint8_t>& bytes, size_t at, uint16_t value)
{
    bytes[at] = static_cast<uint8_t>(value);
    bytes[at + 1] = static_cast<uint8_t>(value >> 8);
}

void Append32(std::vector<uint8_t>& bytes, uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void Append64(std::vector<uint8_t>& bytes, uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        bytes.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t AlignUp(uint64_t value, uint32_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The image checksum: 16-bit words summed with their carries folded back,
// the checksum field itself counted as zero, plus the file's size.
uint32_t ImageChecksum(const std::vector<uint8_t>& image, size_t checksumAt)
{
    uint64_t sum = 0;
    for (size_t at = 0; at < image.size(); at += 2) {
        if (at == checksumAt || at == checksumAt + 2)
            continue;
        const uint32_t word = at + 1 < image.size() ? Read16(image, at) : image[at];
        sum += word;
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint32_t>(sum + image.size());
}

// Raw deflate at the highest level; empty when it would not be smaller.
std::vector<uint8_t> Deflated(const std::vector<uint8_t>& bytes)
{
    z_stream stream{};
    if (bytes.empty() || deflateInit2(&stream, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    std::vector<uint8_t> out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
    stream.next_in = const_cast<Bytef*>(bytes.data());
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (status != Z_STREAM_END || out.size() >= bytes.size())
        return {};
    return out;
}

bool ReadWhole(const fs::path& file, std::vector<uint8_t>& bytes, std::string& error)
{
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open()) {
        error = "cannot open " + Utf8(file);
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + Utf8(file);
        return false;
    }
    return true;
}

// The regular files below `folder`, by name in byte order so that the
// order depends on nothing but the names.
bool ListFiles(const fs::path& folder, bool recursive, std::vector<fs::path>& files, std::string& error)
{
    std::error_code code;
    auto add = [&](const fs::directory_entry& entry) {
        if (entry.is_directory(code))
            return true;
        if (!entry.is_regular_file(code) || entry.is_symlink(code)) {
            error = Utf8(entry.path()) + " is not a plain file";
            return false;
        }
        files.push_back(fs::relative(entry.path(), folder, code));
        return true;
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
            if (!add(*it))
                return false;
    } else {
        for (fs::directory_iterator it(folder, code), end; !code && it != end; it.increment(code))
            if (!add(*it))
                return false;
    }
    if (code) {
        error = "cannot read the folder " + Utf8(folder) + ": " + code.message();
        return false;
    }
    std::sort(files.begin(), files.end(),
              [](const fs::path& a, const fs::path& b) { return GenericUtf8(a) < GenericUtf8(b); });
    return true;
}

std::string WindowsName(const fs::path& relative)
{
    std::string name = GenericUtf8(relative);
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

} // namespace

std::vector<uint8_t> SetupSection(const std::vector<SetupEntry>& entries)
{
    std::vector<uint8_t> body;
    for (const SetupEntry& entry : entries) {
        const std::vector<uint8_t> deflated = Deflated(entry.bytes);
        const std::vector<uint8_t>& stored = deflated.empty() ? entry.bytes : deflated;
        Append32(body, static_cast<uint32_t>(entry.name.size()));
        Append32(body, deflated.empty() ? 0 : setup_file::kDeflated);
        Append64(body, stored.size());
        Append64(body, entry.bytes.size());
        body.insert(body.end(), entry.name.begin(), entry.name.end());
        body.insert(body.end(), stored.begin(), stored.end());
    }
    Sha256 hash;
    hash.Add(body.data(), body.size());
    const std::array<uint8_t, 32> digest = hash.Finish();

    std::vector<uint8_t> section(std::begin(setup_file::kMagic), std::end(setup_file::kMagic));
    Append32(section, setup_file::kFormat);
    Append32(section, static_cast<uint32_t>(entries.size()));
    Append64(section, body.size());
    section.insert(section.end(), digest.begin(), digest.end());
    section.resize(setup_file::kHeaderSize, 0);
    section.insert(section.end(), body.begin(), body.end());
    return section;
}

bool AddSection(std::vector<uint8_t>& image, const std::string& name, const std::vector<uint8_t>& content,
                std::string& error)
{
    auto refuse = [&](const std::string& why) {
        error = "the setup program cannot take the payload: " + why;
        return false;
    };
    if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
        return refuse("it is not a Windows program");
    const size_t pe = Read32(image, kPeOffsetField);
    if (pe > image.size() || image.size() - pe < 4 + kCoffSize || std::memcmp(&image[pe], "PE\0\0", 4) != 0)
        return refuse("it is not a Windows program");
    const size_t coff = pe + 4;
    const size_t optional = coff + kCoffSize;
    const uint16_t optionalSize = Read16(image, coff + kSizeOfOptionalHeader);
    if (optionalSize < kDataDirectories || image.size() < optional + optionalSize
        || Read16(image, optional) != kPe32Magic)
        return refuse("it is not a 32-bit Windows program");
    if (Read32(image, coff + kPointerToSymbolTable) != 0)
        return refuse("it has a symbol table (strip it)");
    const uint32_t directories = Read32(image, optional + kNumberOfRvaAndSizes);
    const size_t security = optional + kDataDirectories + 8 * kSecurityDirectory;
    if (directories > kSecurityDirectory && security + 8 <= optional + optionalSize
        && (Read32(image, security) != 0 || Read32(image, security + 4) != 0))
        return refuse("it is signed; sign the setup file after it is made");

    const uint32_t sectionAlignment = Read32(image, optional + kSectionAlignment);
    const uint32_t fileAlignment = Read32(image, optional + kFileAlignment);
    const uint32_t headersSize = Read32(image, optional + kSizeOfHeaders);
    if (sectionAlignment == 0 || fileAlignment == 0)
        return refuse("its alignments are zero");
    const uint16_t count = Read16(image, coff + kNumberOfSections);
    const size_t table = optional + optionalSize;
    const size_t added = table + count * kSectionHeaderSize;
    if (added + kSectionHeaderSize > std::min<size_t>(headersSize, image.size()))
        return refuse("it has no room for another section header");
    uint64_t imageEnd = 0, fileEnd = headersSize, firstRaw = image.size();
    for (uint16_t i = 0; i < count; ++i) {
        const size_t header = table + i * kSectionHeaderSize;
        if (std::memcmp(&image[header], name.data(), std::min<size_t>(name.size() + 1, 8)) == 0)
            return refuse("it holds a setup already");
        const uint32_t rawSize = Read32(image, header + kSizeOfRawData);
        const uint32_t raw = Read32(image, header + kPointerToRawData);
        imageEnd = std::max<uint64_t>(imageEnd, uint64_t{Read32(image, header + kVirtualAddress)}
                                                    + std::max(Read32(image, header + kVirtualSize), rawSize));
        if (rawSize != 0) {
            fileEnd = std::max<uint64_t>(fileEnd, uint64_t{raw} + rawSize);
            firstRaw = std::min<uint64_t>(firstRaw, raw);
        }
    }
    if (added + kSectionHeaderSize > firstRaw)
        return refuse("it has no room for another section header");
    if (!std::all_of(image.begin() + added, image.begin() + added + kSectionHeaderSize, [](uint8_t b) { return b == 0; }))
        return refuse("the place of another section header is in use");
    if (fileEnd != image.size())
        return refuse("it has bytes after its last section");
    const uint64_t rawSize = AlignUp(content.size(), fileAlignment);
    const uint64_t address = AlignUp(imageEnd, sectionAlignment);
    const uint64_t newImageSize = AlignUp(address + content.size(), sectionAlignment);
    if (rawSize > 0x7fffffff || newImageSize > 0x7fffffff)
        return refuse("the payload is too large for a 32-bit program (2 GB)");

    std::memcpy(&image[added], name.data(), std::min<size_t>(name.size(), 8));
    Write32(image, added + kVirtualSize, static_cast<uint32_t>(content.size()));
    Write32(image, added + kVirtualAddress, static_cast<uint32_t>(address));
    Write32(image, added + kSizeOfRawData, static_cast<uint32_t>(rawSize));
    Write32(image, added + kPointerToRawData, static_cast<uint32_t>(image.size()));
    Write32(image, added + kCharacteristics, kReadOnlyData);
    Write16(image, coff + kNumberOfSections, static_cast<uint16_t>(count + 1));
    Write32(image, optional + kSizeOfImage, static_cast<uint32_t>(newImageSize));
    Write32(image, optional + kSizeOfInitializedData,
            Read32(image, optional + kSizeOfInitializedData) + static_cast<uint32_t>(rawSize));
    image.insert(image.end(), content.begin(), content.end());
    image.resize(image.size() + (rawSize - content.size()), 0);
    Write32(image, optional + kCheckSum, ImageChecksum(image, optional + kCheckSum));
    return true;
}

bool WriteSetupFile(const fs::path& kit, const fs::path& payload, const fs::path& out, std::string& error)
{
    std::vector<uint8_t> image;
    if (!ReadWhole(kit / setup_file::kStubName, image, error))
        return false;
    std::vector<fs::path> kitFiles, payloadFiles;
    if (!ListFiles(kit, false, kitFiles, error) || !ListFiles(payload, true, payloadFiles, error))
        return false;
    std::vector<SetupEntry> entries;
    bool hasSetupProgram = false;
    for (const fs::path& file : kitFiles) {
        const std::string name = WindowsName(file);
        if (name == setup_file::kStubName)
            continue;
        hasSetupProgram = hasSetupProgram || name == setup_file::kSetupProgram;
        entries.push_back({name, {}});
        if (!ReadWhole(kit / file, entries.back().bytes, error))
            return false;
    }
    if (!hasSetupProgram) {
        error = "the setup kit " + Utf8(kit) + " holds no " + setup_file::kSetupProgram;
        return false;
    }
    for (const fs::path& file : payloadFiles) {
        entries.push_back({std::string(setup_file::kPayloadFolder) + "\\" + WindowsName(file), {}});
        if (!ReadWhole(payload / file, entries.back().bytes, error))
            return false;
    }
    if (!AddSection(image, setup_file::kSectionName, SetupSection(entries), error))
        return false;

    fs::path partial = out;
    partial += ".partial";
    {
        std::ofstream file(partial, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        file.close();
        if (!file) {
            std::error_code ignored;
            fs::remove(partial, ignored);
            error = "cannot write " + Utf8(partial);
            return false;
        }
    }
    std::error_code code;
    fs::rename(partial, out, code);
    if (code) {
        std::error_code ignored;
        fs::remove(partial, ignored);
        error = "cannot put " + Utf8(out) + " in place: " + code.message();
        return false;
    }
    return true;
}

} // namespace tevpack
