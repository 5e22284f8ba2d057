#include "archive/file_functions.h"

#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

// minizip moves in small steps: a seek before each 16 KiB read of entry
// data, and for every entry a hop between its record in the central
// directory, at the end of the archive, and its local header near the data.
// Each step through the system costs a call, and under Wine a costly one;
// here they are served from two windows of the file held in memory, one of
// which keeps the central directory while the other follows the data.
// Writing (zip) goes through one window as well, so that minizip's seek back
// to complete a local header it wrote lands in memory while the header is
// still there. The functions minizip ships (the stdio ones, and the Win32
// ones of iowin32.c) make a system call for every call: none of them is
// left once reading, seeking and writing are buffered.

namespace {

constexpr uint32_t kWindowBytes = 1 << 20;
constexpr int kWindows = 2;

struct Window {
    std::unique_ptr<uint8_t[]> bytes;
    uint64_t start = 0;
    uint32_t length = 0;     // valid bytes (read) or bytes written so far (write)
    uint64_t lastUse = 0;
};

class BufferedFile {
public:
    BufferedFile(HANDLE handle, bool writing, DWORD* failure) : handle(handle), writing(writing), failure(failure) {}
    ~BufferedFile() { close(); }
    BufferedFile(const BufferedFile&) = delete;
    BufferedFile& operator=(const BufferedFile&) = delete;

    uLong read(void* buffer, uLong size)
    {
        if (writing && !flush())
            return 0;
        auto* out = static_cast<uint8_t*>(buffer);
        uLong done = 0;
        while (done < size) {
            const uint32_t wanted = static_cast<uint32_t>(size - done);
            if (!writing) {
                if (Window* window = windowHolding(position)) {
                    const uint32_t offset = static_cast<uint32_t>(position - window->start);
                    const uint32_t count = std::min(wanted, window->length - offset);
                    std::memcpy(out + done, window->bytes.get() + offset, count);
                    done += count;
                    position += count;
                    continue;
                }
            }
            // Large reads skip the windows; so does everything while writing.
            if (writing || wanted >= kWindowBytes) {
                DWORD got = 0;
                if (!seekTo(position) || !ReadFile(handle, out + done, wanted, &got, nullptr)) {
                    fail();
                    break;
                }
                done += got;
                position += got;
                if (got < wanted)
                    break;
                continue;
            }
            if (!fill(position))
                break;
        }
        return done;
    }

    uLong write(const void* buffer, uLong size)
    {
        if (!writing) {
            failed = true;
            return 0;
        }
        Window& window = windows[0];
        if (!window.bytes)
            window.bytes = std::make_unique_for_overwrite<uint8_t[]>(kWindowBytes);
        // Within or right after what the window holds, and fitting: in memory.
        const bool inside = position >= window.start && position <= window.start + window.length
            && position - window.start + size <= kWindowBytes;
        if (!inside) {
            if (!flush())
                return 0;
            window.start = position;
            window.length = 0;
            if (size > kWindowBytes) {
                DWORD written = 0;
                if (!seekTo(position) || !WriteFile(handle, buffer, static_cast<DWORD>(size), &written, nullptr)
                    || written != size) {
                    fail();
                    return 0;
                }
                position += size;
                window.start = position;
                return size;
            }
        }
        const uint32_t offset = static_cast<uint32_t>(position - window.start);
        std::memcpy(window.bytes.get() + offset, buffer, size);
        window.length = std::max<uint32_t>(window.length, offset + static_cast<uint32_t>(size));
        position += size;
        fileEnd = std::max(fileEnd, position);
        return size;
    }

    long tell() const { return static_cast<long>(position); }

    long seek(uLong offset, int origin)
    {
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_SET: position = offset; return 0;
        case ZLIB_FILEFUNC_SEEK_CUR: position += static_cast<long>(offset); return 0;
        case ZLIB_FILEFUNC_SEEK_END: {
            LARGE_INTEGER size{};
            if (!writing && !GetFileSizeEx(handle, &size)) {
                fail();
                return -1;
            }
            position = static_cast<uint64_t>(writing ? static_cast<int64_t>(fileEnd) : size.QuadPart)
                + static_cast<long>(offset);
            return 0;
        }
        default: return -1;
        }
    }

    int close()
    {
        if (handle == INVALID_HANDLE_VALUE)
            return 0;
        const bool flushed = flush();
        const bool closed = CloseHandle(handle) != FALSE;
        handle = INVALID_HANDLE_VALUE;
        return flushed && closed ? 0 : -1;
    }

    int error() const { return failed ? 1 : 0; }

    // The end of what is written, from the file as it was opened.
    void setFileEnd(uint64_t end) { fileEnd = end; }

private:
    Window* windowHolding(uint64_t at)
    {
        for (Window& window : windows)
            if (window.bytes && at >= window.start && at < window.start + window.length) {
                window.lastUse = ++uses;
                return &window;
            }
        return nullptr;
    }

    // Reads the window's worth at `at` into the window used least recently.
    bool fill(uint64_t at)
    {
        Window* oldest = &windows[0];
        for (Window& window : windows)
            if (window.lastUse < oldest->lastUse)
                oldest = &window;
        if (!oldest->bytes)
            oldest->bytes = std::make_unique_for_overwrite<uint8_t[]>(kWindowBytes);
        DWORD got = 0;
        oldest->length = 0;
        if (!seekTo(at) || !ReadFile(handle, oldest->bytes.get(), kWindowBytes, &got, nullptr)) {
            fail();
            return false;
        }
        oldest->start = at;
        oldest->length = got;
        oldest->lastUse = ++uses;
        return got > 0;
    }

    bool flush()
    {
        Window& window = windows[0];
        if (!writing || window.length == 0)
            return true;
        DWORD written = 0;
        const bool ok = seekTo(window.start) && WriteFile(handle, window.bytes.get(), window.length, &written, nullptr)
            && written == window.length;
        window.start += window.length;
        window.length = 0;
        if (!ok)
            fail();
        return ok;
    }

    // After a failed system call, with its error as the last error.
    void fail()
    {
        if (failure != nullptr && *failure == 0)
            *failure = GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
        failed = true;
    }

    bool seekTo(uint64_t at)
    {
        LARGE_INTEGER distance;
        distance.QuadPart = static_cast<LONGLONG>(at);
        return SetFilePointerEx(handle, distance, nullptr, FILE_BEGIN) != FALSE;
    }

    HANDLE handle;
    bool writing;
    DWORD* failure;
    bool failed = false;
    uint64_t position = 0;
    uint64_t fileEnd = 0;
    uint64_t uses = 0;
    Window windows[kWindows];
};

BufferedFile* File(voidpf stream)
{
    return static_cast<BufferedFile*>(stream);
}

// The modes of the C runtime's "rb", "r+b" and "wb", with its sharing.
voidpf ZCALLBACK OpenWide(voidpf opaque, const char* filename, int mode)
{
    DWORD access = 0;
    DWORD disposition = 0;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    }
    if (filename == nullptr || access == 0)
        return nullptr;
    const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t*>(filename), access,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    auto* failure = static_cast<DWORD*>(opaque);
    if (handle == INVALID_HANDLE_VALUE) {
        if (failure != nullptr && *failure == 0)
            *failure = GetLastError();
        return nullptr;
    }
    auto* file = new BufferedFile(handle, access != GENERIC_READ, failure);
    LARGE_INTEGER size{};
    if (disposition == OPEN_EXISTING && GetFileSizeEx(handle, &size))
        file->setFileEnd(static_cast<uint64_t>(size.QuadPart));
    return file;
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void* buffer, uLong size)
{
    return File(stream)->read(buffer, size);
}

uLong ZCALLBACK Write(voidpf, voidpf stream, const void* buffer, uLong size)
{
    return File(stream)->write(buffer, size);
}

long ZCALLBACK Tell(voidpf, voidpf stream)
{
    return File(stream)->tell();
}

long ZCALLBACK Seek(voidpf, voidpf stream, uLong offset, int origin)
{
    return File(stream)->seek(offset, origin);
}

int ZCALLBACK Close(voidpf, voidpf stream)
{
    BufferedFile* file = File(stream);
    const int answer = file->close();
    delete file;
    return answer;
}

int ZCALLBACK Error(voidpf, voidpf stream)
{
    return File(stream)->error();
}

} // namespace

zlib_filefunc_def WideFileFunctions(DWORD* failure)
{
    zlib_filefunc_def functions{};
    functions.zopen_file = OpenWide;
    functions.zread_file = Read;
    functions.zwrite_file = Write;
    functions.ztell_file = Tell;
    functions.zseek_file = Seek;
    functions.zclose_file = Close;
    functions.zerror_file = Error;
    functions.opaque = failure;
    return functions;
}
