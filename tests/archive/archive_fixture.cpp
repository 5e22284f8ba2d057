#include "archive_fixture.h"

#include <zstd.h>

#include "archive/file_functions.h"
#include "common/strings.h"
#include "support/temp_folder.h"

#include <unzip.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

// A single quote would end the quoting made here, and a double quote would end the argument that
// Run puts around the whole script, so both are refused.
std::string ShellQuoted(const std::string& text)
{
    if (text.find_first_of("'\"") != std::string::npos)
        throw std::runtime_error("no quotes expected in " + text);
    return "'" + text + "'";
}

// Collects paths relative to root, each folder before its content and marked by a trailing
// backslash. A folder that cannot be listed adds nothing below it.
void ListInto(const std::wstring& root, const std::wstring& relative, std::vector<std::wstring>& paths)
{
    WIN32_FIND_DATAW data;
    const std::wstring folder = relative.empty() ? root : root + L"\\" + relative;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..")
            continue;
        const std::wstring path = relative.empty() ? name : relative + L"\\" + name;
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            paths.push_back(path + L"\\");
            // A link to a folder is listed but not entered, so a link that points back up the tree
            // cannot cause endless recursion.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0)
                ListInto(root, path, paths);
        } else {
            paths.push_back(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

} // namespace

namespace archive_test {

int32_t ProgressRecorder::Callback(ZipProgress* progress)
{
    auto* self = static_cast<ProgressRecorder*>(progress->context);
    self->chunks.push_back(progress->bytes);
    self->states.push_back(progress->state);
    // The call is recorded before the test, so cancelAt = 3 lets two calls pass and stops at the
    // third, with three chunks recorded. Zero never cancels.
    if (self->cancelAt != 0 && self->chunks.size() >= self->cancelAt) {
        SetLastError(ERROR_CANCELLED);
        return 1;
    }
    return 0;
}

bool ReadOnlyFilesResistReplacement()
{
    const TempFolder folder;
    const std::wstring probe = folder / L"probe.txt";
    WriteTextFile(probe, "x");
    SetFileAttributesW(probe.c_str(), FILE_ATTRIBUTE_READONLY);
    // CREATE_ALWAYS on a read-only file is refused by Windows; trying it shows how the file system
    // under the tests behaves, so that they can adapt their expectation.
    const HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return true;
    CloseHandle(file);
    return false;
}

// minizip seeds rand() from the clock at the first encrypted entry of the
// process and fills the encryption header from it. A first entry thrown
// away takes that seeding; a fixed seed then makes the header, and so the
// check byte that a wrong key meets, the same on every run.
void FixEncryptionHeaders()
{
    const TempFolder scratch;
    // The false matters: with fixed headers this call would come back to FixEncryptionHeaders
    // without end.
    WriteArchive(scratch / L"seed.zip", {{.name = "seed", .content = "s", .password = "seed"}}, false);
    // Must follow the throwaway archive, whose first encrypted entry would otherwise replace this
    // seed with one from the clock.
    std::srand(20191123);
}

void WriteArchive(const std::wstring& path, const std::vector<TestEntry>& entries)
{
    WriteArchive(path, entries, true);
}

void WriteArchive(const std::wstring& path, const std::vector<TestEntry>& entries, bool fixedHeaders)
{
    // Reseeding for each archive with a password makes its headers independent of the archives
    // written before it. Entries without a password use no random header.
    if (fixedHeaders
        && std::any_of(entries.begin(), entries.end(), [](const TestEntry& entry) { return entry.password != nullptr; }))
        FixEncryptionHeaders();
    zlib_filefunc_def functions = WideFileFunctions();
    // minizip hands the name on to the open function without reading it, so a wide path can travel
    // through the char pointer.
    zipFile archive = zipOpen2(reinterpret_cast<const char*>(path.c_str()), APPEND_STATUS_CREATE, nullptr, &functions);
    if (archive == nullptr)
        throw std::runtime_error("cannot create " + WideToUtf8(path));
    for (const TestEntry& entry : entries) {
        zip_fileinfo info{};
        info.dosDate = entry.dosDate;
        info.external_fa = entry.externalAttributes;
        // minizip needs the checksum before the data when an entry has a password, because the
        // encryption header carries a check byte taken from it.
        const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()),
                                static_cast<uInt>(entry.content.size()));
        const int level = entry.method == 0 ? 0 : Z_DEFAULT_COMPRESSION;
        if (zipOpenNewFileInZip3(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, entry.method,
                                 level, 0, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, entry.password, crc)
                != ZIP_OK
            || zipWriteInFileInZip(archive, entry.content.data(), static_cast<unsigned>(entry.content.size()))
                != ZIP_OK
            || zipCloseFileInZip(archive) != ZIP_OK) {
            // Closes the file before throwing, so that the test's folder can still be cleaned up.
            zipClose(archive, nullptr);
            throw std::runtime_error("cannot write entry " + entry.name);
        }
    }
    if (zipClose(archive, nullptr) != ZIP_OK)
        throw std::runtime_error("cannot close " + WideToUtf8(path));
}

void WriteRawArchive(const std::wstring& path, const std::vector<RawEntry>& entries)
{
    zlib_filefunc_def functions = WideFileFunctions();
    zipFile archive = zipOpen2(reinterpret_cast<const char*>(path.c_str()), APPEND_STATUS_CREATE, nullptr, &functions);
    if (archive == nullptr)
        throw std::runtime_error("cannot create " + WideToUtf8(path));
    for (const RawEntry& entry : entries) {
        zip_fileinfo info{};
        info.dosDate = kEntryDosDate;
        info.external_fa = FILE_ATTRIBUTE_ARCHIVE;
        const int zip64 = entry.declaredSize > 0xffffffffu ? 1 : 0;
        // minizip writes no method it cannot make: a zstd entry goes in
        // stored, and its method is put in below.
        const int method = entry.method == kZstdMethod ? 0 : entry.method;
        if (zipOpenNewFileInZip4_64(archive, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                    Z_DEFAULT_COMPRESSION, 1, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0,
                                    zip64)
                != ZIP_OK
            || zipWriteInFileInZip(archive, entry.data.data(), static_cast<unsigned>(entry.data.size())) != ZIP_OK
            || zipCloseFileInZipRaw64(archive, entry.declaredSize, entry.declaredCrc) != ZIP_OK) {
            zipClose(archive, nullptr);
            throw std::runtime_error("cannot write entry " + entry.name);
        }
    }
    if (zipClose(archive, nullptr) != ZIP_OK)
        throw std::runtime_error("cannot close " + WideToUtf8(path));
    if (std::none_of(entries.begin(), entries.end(), [](const RawEntry& e) { return e.method == kZstdMethod; }))
        return;
    // The central records in archive order, each with its local header.
    std::string bytes = ReadBytes(path);
    const auto get16 = [&](size_t at) { return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8); };
    const auto get32 = [&](size_t at) { return get16(at) | get16(at + 2) << 16; };
    const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
    size_t record = get32(end + 16);
    for (const RawEntry& entry : entries) {
        if (entry.method == kZstdMethod) {
            bytes[record + 10] = kZstdMethod;
            bytes[get32(record + 42) + 8] = kZstdMethod;
        }
        record += 46 + get16(record + 28) + get16(record + 30) + get16(record + 32);
    }
    WriteBytes(path, bytes);
}

// Negative window bits give a bare deflate stream without zlib header or trailer, the form in
// which zip entries hold their data.
std::string Deflated(const std::string& content)
{
    z_stream stream{};
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2");
    // deflateBound is the worst case for this stream, so a single deflate call with Z_FINISH has
    // room to complete.
    std::string out(deflateBound(&stream, static_cast<uLong>(content.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int answer = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    // Releases the stream before the answer is tested, so the throw below leaks nothing.
    deflateEnd(&stream);
    if (answer != Z_STREAM_END)
        throw std::runtime_error("deflate");
    return out;
}

std::string Zstded(const std::string& content, size_t frameSize, const std::string& trailer)
{
    std::string out;
    for (size_t at = 0; at < content.size(); at += frameSize) {
        const size_t size = std::min(frameSize, content.size() - at);
        std::string frame(ZSTD_compressBound(size), '\0');
        const size_t written = ZSTD_compress(frame.data(), frame.size(), content.data() + at, size, 3);
        if (ZSTD_isError(written))
            throw std::runtime_error("ZSTD_compress");
        out.append(frame, 0, written);
    }
    return out + trailer;
}

std::string SkippableFrame(const std::string& payload)
{
    std::string frame;
    for (const uint32_t value : {0x184D2A5Eu, static_cast<uint32_t>(payload.size())}) {
        for (int shift = 0; shift < 32; shift += 8)
            frame += static_cast<char>((value >> shift) & 0xff);
    }
    return frame + payload;
}

uint32_t Crc(const std::string& content)
{
    return static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
}

std::vector<ZipEntryInfo> ListArchive(const std::wstring& path)
{
    zlib_filefunc_def functions = WideFileFunctions();
    unzFile archive = unzOpen2(reinterpret_cast<const char*>(path.c_str()), &functions);
    if (archive == nullptr) {
        // minizip reads an end record at offset 0 as missing, so it cannot
        // open an archive without entries: one that is nothing but that record.
        const std::string bytes = ReadBytes(path);
        // An end record without a comment is 22 bytes. After the four signature bytes its counts,
        // sizes and offsets must all be zero; anything else still throws.
        if (bytes.size() == 22 && bytes.starts_with("PK\x05\x06") && bytes.substr(4).find_first_not_of('\0') == std::string::npos)
            return {};
        throw std::runtime_error("cannot open " + WideToUtf8(path));
    }
    std::vector<ZipEntryInfo> entries;
    for (int status = unzGoToFirstFile(archive); status == UNZ_OK; status = unzGoToNextFile(archive)) {
        unz_file_info raw{};
        ZipEntryInfo info{};
        // minizip adds a terminator only when the name is shorter than the size it is given. The
        // byte held back stays zero and ends a name that fills the rest.
        unzGetCurrentFileInfo(archive, &raw, info.name, sizeof info.name - 1, nullptr, 0, nullptr, 0);
        info.versionMadeBy = raw.version;
        info.versionNeeded = raw.version_needed;
        info.flags = raw.flag;
        info.compressionMethod = raw.compression_method;
        info.dosDate = raw.dosDate;
        info.crc = raw.crc;
        info.compressedSize = raw.compressed_size;
        info.uncompressedSize = raw.uncompressed_size;
        info.internalAttributes = raw.internal_fa;
        info.externalAttributes = raw.external_fa;
        entries.push_back(info);
    }
    unzClose(archive);
    return entries;
}

std::vector<std::string> EntryNames(const std::wstring& path)
{
    std::vector<std::string> names;
    for (const ZipEntryInfo& entry : ListArchive(path))
        names.push_back(entry.name);
    // Sorted, so tests compare the set of names and not the order in the archive; duplicates stay
    // visible.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::wstring> ListTree(const std::wstring& root)
{
    std::vector<std::wstring> paths;
    ListInto(root, L"", paths);
    // The order in which folders are enumerated depends on the file system, so sorting makes the
    // result comparable.
    std::sort(paths.begin(), paths.end());
    return paths;
}

// Makes a name of exactly the given number of UTF-8 bytes, which must be at least 257: two
// components of 63 two-byte letters (252) and five bytes for "/" and ".txt". For 300 the fill is
// 43 letters. The byte count thus exceeds the character count.
std::string LongUtf8Name(size_t bytes)
{
    std::string component;
    for (int i = 0; i < 63; ++i)
        component += "\xC3\xA9";
    const size_t fill = bytes - 2 * component.size() - std::string("/.txt").size();
    return component + "/" + component + std::string(fill, 'n') + ".txt";
}

std::string ReadBytes(const std::wstring& path)
{
    // Binary mode keeps line ends and a Ctrl-Z byte as they are.
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + WideToUtf8(path));
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteBytes(const std::wstring& path, const std::string& bytes)
{
    WriteTextFile(path, bytes);
}

std::string Pattern(size_t size, unsigned seed)
{
    std::string bytes(size, '\0');
    // The same size and seed give the same bytes on every run; the unsigned arithmetic wraps by
    // definition.
    uint32_t state = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        // Blocks of 64 alternate: bytes 0 to 63 are noise, 64 to 127 are all 1, 128 to 191 noise
        // again, 192 to 255 all 3. The content thus has both compressible and hard to compress
        // parts.
        state = state * 1103515245u + 12345u;
        // Runs of repeated bytes between noise.
        bytes[i] = static_cast<char>((i / 64) % 2 == 0 ? (state >> 16) : (i / 64));
    }
    return bytes;
}

void WriteTreeFile(const std::wstring& root, const std::wstring& relative, const std::string& content)
{
    CreateDirectoryW(root.c_str(), nullptr);
    // For "a\b\c.txt" this creates "a", then "a\b". Results are ignored because the folders may
    // exist from an earlier file; the folder above root must already be there.
    for (size_t cut = relative.find(L'\\'); cut != std::wstring::npos; cut = relative.find(L'\\', cut + 1))
        CreateDirectoryW((root + L"\\" + relative.substr(0, cut)).c_str(), nullptr);
    WriteBytes(root + L"\\" + relative, content);
}

// Unlike WriteTreeFile it throws for a folder that already exists, and a parent must be listed
// before its children.
void MakeFolders(const std::wstring& base, const std::vector<std::wstring>& relatives)
{
    for (const std::wstring& relative : relatives)
        if (!CreateDirectoryW((base + L"\\" + relative).c_str(), nullptr))
            throw std::runtime_error("cannot create " + WideToUtf8(relative));
}

FILETIME LastWriteTime(const std::wstring& path)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        throw std::runtime_error("no attributes of " + WideToUtf8(path));
    return data.ftLastWriteTime;
}

// Under Wine, drive Z: is by default the root of the Unix file system, so finding the shell there
// shows that scripts can run.
UnixSide::UnixSide() : hasShell(GetFileAttributesW(L"Z:\\bin\\sh") != INVALID_FILE_ATTRIBUTES) {}

// Answers the script's exit code, or nothing when there is no shell, it cannot be started or no
// status appears within 60 seconds. The code comes back through a file in a scratch folder, not
// from the process handle.
std::optional<int> UnixSide::Run(const std::string& script) const
{
    if (!Available())
        return std::nullopt;
    const TempFolder scratch;
    const std::wstring status = scratch / L"status";
    const std::string unixStatus = UnixName(scratch.Path()) + "/status";
    // The subshell keeps an "exit" in the script from skipping the status commands. The status is
    // written to ".part" and then renamed, so the wait below never sees a file that exists but is
    // still empty.
    std::wstring commandLine = L"Z:\\bin\\sh -c \"(" + Utf8ToWide(script) + L") >/dev/null 2>&1; echo $? >"
        + Utf8ToWide(ShellQuoted(unixStatus + ".part")) + L"; mv " + Utf8ToWide(ShellQuoted(unixStatus + ".part"))
        + L" " + Utf8ToWide(ShellQuoted(unixStatus)) + L"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        return std::nullopt;
    // Completion is signalled by the status file, so neither handle is needed, and either may be
    // null.
    if (process.hThread != nullptr)
        CloseHandle(process.hThread);
    if (process.hProcess != nullptr)
        CloseHandle(process.hProcess);
    if (!WaitUntil([&] { return FileExists(status); }, std::chrono::seconds(60)))
        return std::nullopt;
    // stoi stops at the newline that echo adds, so "3" with its line end gives 3.
    return std::stoi(ReadBytes(status));
}

} // namespace archive_test
