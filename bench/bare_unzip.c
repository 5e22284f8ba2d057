/* The least a Windows program must do to unpack a zip archive: map it,
 * walk the central directory, and for each file make its folder (once),
 * CreateFileW, inflate into one reused 1 MiB buffer, WriteFile, CloseHandle.
 * No checks beyond what keeps it from crashing: it exists to show what a
 * file costs under this system, not to be used.
 *
 * Usage: bare_unzip ARCHIVE DESTINATION */
#include <windows.h>
#include <zlib.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#define OUT_BYTES (1 << 20)

/* Zip fields are little-endian and may lie at odd addresses, so they are put together byte by
   byte: 0x34 0x12 reads as 0x1234. */
static uint32_t u16(const unsigned char *p) { return p[0] | (p[1] << 8); }
static uint32_t u32(const unsigned char *p) { return u16(p) | (u16(p + 2) << 16); }

/* Ends the string at each backslash in turn, creates that folder and puts the backslash back, so
   `path` must be writable. It starts behind a drive root such as "C:\". C:\out\a\b.txt makes
   C:\out and C:\out\a; the file name has no backslash after it and is left alone. Folders that
   exist already just make the call fail, which is ignored. */
static void make_folders(wchar_t *path)
{
    for (wchar_t *c = path + 3; *c; ++c) {
        if (*c != L'\\')
            continue;
        *c = 0;
        CreateDirectoryW(path, NULL);
        *c = L'\\';
    }
}

int wmain(int argc, wchar_t **argv)
{
    if (argc != 3)
        return 2;
    HANDLE file = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE)
        return 1;
    DWORD size = GetFileSize(file, NULL);
    HANDLE mapping = CreateFileMappingW(file, NULL, PAGE_READONLY, 0, 0, NULL);
    const unsigned char *zip = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    /* The end record takes 22 bytes without its comment. An empty file cannot be mapped and ends
       here too, with a NULL view. */
    if (zip == NULL || size < 22)
        return 1;
    /* An archive comment may follow the end record, so the search goes backwards from the last
       place where the record can start. */
    const unsigned char *end = zip + size - 22;
    while (end > zip && u32(end) != 0x06054b50)
        --end;
    uint32_t entries = u16(end + 10);
    const unsigned char *central = zip + u32(end + 16);

    static unsigned char out[OUT_BYTES];
    z_stream z;
    memset(&z, 0, sizeof z);
    /* Negative window bits select raw deflate data, without the zlib header and checksum that zip
       entries do not have. */
    inflateInit2(&z, -MAX_WBITS);
    wchar_t folder[MAX_PATH] = L"";
    wchar_t path[MAX_PATH];
    CreateDirectoryW(argv[2], NULL);
    for (uint32_t i = 0; i < entries; ++i) {
        uint32_t method = u16(central + 10), packed = u32(central + 20);
        uint32_t nameBytes = u16(central + 28), extra = u16(central + 30), comment = u16(central + 32);
        const unsigned char *local = zip + u32(central + 42);
        const char *name = (const char *)central + 46;
        int at = swprintf(path, MAX_PATH, L"%ls\\", argv[2]);
        /* The name in the archive has no terminator, so its length is passed and the zero is set
           afterwards. */
        at += MultiByteToWideChar(CP_UTF8, 0, name, (int)nameBytes, path + at, MAX_PATH - at - 1);
        path[at] = 0;
        for (wchar_t *c = path; *c; ++c)
            if (*c == L'/')
                *c = L'\\';
        /* Moves to the next record before the `continue` below, which would otherwise read the
           same entry again. */
        central += 46 + nameBytes + extra + comment;
        /* A name that ends in a slash is a folder entry. Folders are made from the paths of files,
           so an empty one is not created. */
        if (path[at - 1] == L'\\')
            continue;
        wchar_t *slash = wcsrchr(path, L'\\');
        if (wcsncmp(folder, path, (size_t)(slash - path + 1)) != 0 || folder[slash - path + 1] != 0) {
            make_folders(path);
            wcsncpy(folder, path, (size_t)(slash - path + 1));
            folder[slash - path + 1] = 0;
        }
        HANDLE target = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        if (target == INVALID_HANDLE_VALUE)
            return 1;
        /* The local header has its own name and extra lengths, which can differ from the central
           ones, so the data is located with these. */
        const unsigned char *data = local + 30 + u16(local + 26) + u16(local + 28);
        DWORD written;
        if (method == 0) {
            WriteFile(target, data, packed, &written, NULL);
        } else {
            inflateReset(&z);
            z.next_in = (unsigned char *)data;
            z.avail_in = packed;
            int status;
            /* Each turn hands inflate the whole buffer again and writes what it filled, so a file
               of any size passes through the same 1 MiB. */
            do {
                z.next_out = out;
                z.avail_out = OUT_BYTES;
                status = inflate(&z, Z_NO_FLUSH);
                if (status != Z_OK && status != Z_STREAM_END)
                    return 1;
                WriteFile(target, out, OUT_BYTES - z.avail_out, &written, NULL);
            } while (status != Z_STREAM_END);
        }
        CloseHandle(target);
    }
    return 0;
}
