/* The least a Windows program must do to pack a folder into a zip archive:
 * list it, and for each file CreateFileW, ReadFile, CloseHandle, deflate on
 * one reused stream, and append the entry to the archive through one 1 MiB
 * buffer; the central directory at the end. No times, no attributes, no
 * checks: it shows what a file costs under this system, not to be used.
 *
 * Usage: bare_zip FOLDER ARCHIVE */
#include <windows.h>
#include <zlib.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define BUFFER_BYTES (1 << 20)

static HANDLE out;
static unsigned char *buffer, *central, *data, *packed;
/* `used` counts the bytes waiting in `buffer`. The sizes are capacities that only grow, so an
   allocation made for one large file serves those after it. */
static size_t used, centralUsed, centralSize = 1 << 20, dataSize = 1 << 20, packedSize = 1 << 20;
/* `offset` is the archive position of the next byte, counting those still in the buffer. */
static uint32_t offset, entries;
static z_stream z;

static void flush(void)
{
    DWORD written;
    WriteFile(out, buffer, (DWORD)used, &written, NULL);
    used = 0;
}

/* Appends to the archive in order. What no longer fits behind the waiting bytes sends those out
   first: with 1,000,000 used, another 100,000 would pass 1,048,576. A piece larger than the whole
   buffer is written directly, and the flush just before keeps it behind the earlier bytes. */
static void put(const void *bytes, size_t size)
{
    if (used + size > BUFFER_BYTES)
        flush();
    if (size > BUFFER_BYTES) {
        DWORD written;
        WriteFile(out, bytes, (DWORD)size, &written, NULL);
    } else {
        memcpy(buffer + used, bytes, size);
        used += size;
    }
    offset += (uint32_t)size;
}

/* Stores the low `bytes` bytes of value, lowest first: 0x1234 in two bytes becomes 34 12. */
static void le(unsigned char *p, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = (unsigned char)(value >> (8 * i));
}

/* Reads and compresses the whole file before anything is written, so the local header already has
   its checksum and sizes and need not be patched later. The central record is collected in memory
   until the walk is over. */
static void add(const wchar_t *path, const char *name)
{
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE)
        exit(1);
    DWORD size = GetFileSize(file, NULL), got = 0;
    if (size > dataSize) {
        dataSize = size;
        data = realloc(data, dataSize);
    }
    ReadFile(file, data, size, &got, NULL);
    CloseHandle(file);
    /* deflateBound is the worst case for this size, so a single deflate call with Z_FINISH has
       room to finish. */
    if (deflateBound(&z, size) > packedSize) {
        packedSize = deflateBound(&z, size);
        packed = realloc(packed, packedSize);
    }
    /* Keeps the stream's memory and settings but sets total_out back to zero, which makes it the
       length of this entry alone below. */
    deflateReset(&z);
    z.next_in = data;
    z.avail_in = size;
    z.next_out = packed;
    z.avail_out = (uInt)packedSize;
    deflate(&z, Z_FINISH);
    uint32_t crc = (uint32_t)crc32(0, data, size), length = (uint32_t)z.total_out;
    uint32_t nameBytes = (uint32_t)strlen(name);

    unsigned char local[30] = {0x50, 0x4b, 3, 4, 20, 0, 0, 0, 8, 0};
    le(local + 14, crc, 4);
    le(local + 18, length, 4);
    le(local + 22, size, 4);
    le(local + 26, nameBytes, 2);
    /* Doubling once is enough: the capacity starts at 1 MiB, and a record is 46 bytes plus a name
       that walk holds in a buffer of 780. */
    if (centralUsed + 46 + nameBytes > centralSize) {
        centralSize *= 2;
        central = realloc(central, centralSize);
    }
    unsigned char *record = central + centralUsed;
    memset(record, 0, 46);
    memcpy(record, "\x50\x4b\x01\x02\x14\x00\x14\x00\x00\x00\x08\x00", 12);
    /* Checksum, packed size and full size stand in the same order in both headers, so the twelve
       bytes are copied together. */
    memcpy(record + 16, local + 14, 12);
    le(record + 28, nameBytes, 2);
    /* Must be taken before the put calls below, while `offset` still points at the start of this
       entry. */
    le(record + 42, offset, 4);
    memcpy(record + 46, name, nameBytes);
    centralUsed += 46 + nameBytes;
    ++entries;

    put(local, 30);
    put(name, nameBytes);
    put(packed, length);
}

/* Adds the files below `folder` depth first. `prefix` is the folder's name inside the archive and
   ends in a backslash. A folder that cannot be listed is passed over, and one without files leaves
   no entry. */
static void walk(const wchar_t *folder, const char *prefix)
{
    wchar_t pattern[MAX_PATH];
    swprintf(pattern, MAX_PATH, L"%ls\\*", folder);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE)
        return;
    do {
        if (wcscmp(found.cFileName, L".") == 0 || wcscmp(found.cFileName, L"..") == 0)
            continue;
        wchar_t path[MAX_PATH];
        char name[MAX_PATH * 3];
        swprintf(path, MAX_PATH, L"%ls\\%ls", folder, found.cFileName);
        int at = (int)strlen(prefix);
        memcpy(name, prefix, (size_t)at);
        /* The length -1 makes the call count the terminator, which is taken off again. Two bytes
           are held back for the backslash and zero that a folder name gets. */
        at += WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name + at, (int)sizeof name - at - 2, NULL, NULL) - 1;
        name[at] = 0;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            name[at] = '\\';
            name[at + 1] = 0;
            /* Junctions and folder links are not entered, as they can lead back to a folder above
               and never end. */
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                walk(path, name);
        } else {
            add(path, name);
        }
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    /* Opened without sharing, so ARCHIVE must lie outside FOLDER: the walk would come upon it, and
       add ends the program when it cannot open a file. */
    out = CreateFileW(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    if (out == INVALID_HANDLE_VALUE)
        return 1;
    buffer = malloc(BUFFER_BYTES);
    central = malloc(centralSize);
    data = malloc(dataSize);
    packed = malloc(packedSize);
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    /* Names start with the last part of FOLDER: for C:\data\notes they begin with notes\. */
    const wchar_t *base = wcsrchr(argv[1], L'\\');
    char prefix[MAX_PATH * 3];
    int at = WideCharToMultiByte(CP_UTF8, 0, base ? base + 1 : argv[1], -1, prefix, (int)sizeof prefix - 2, NULL, NULL) - 1;
    prefix[at] = '\\';
    prefix[at + 1] = 0;
    walk(argv[1], prefix);

    unsigned char end[22] = {0x50, 0x4b, 5, 6};
    le(end + 8, entries, 2);
    le(end + 10, entries, 2);
    le(end + 12, (uint32_t)centralUsed, 4);
    /* `offset` is where the central directory starts only until the directory itself is put, so
       the end record is filled in first. */
    le(end + 16, offset, 4);
    put(central, centralUsed);
    put(end, 22);
    /* The last bytes are still in the buffer and would be lost without this. */
    flush();
    CloseHandle(out);
    return 0;
}
