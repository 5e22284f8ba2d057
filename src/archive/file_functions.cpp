#include "archive/file_functions.h"

#include <cstdio>

namespace {

voidpf ZCALLBACK OpenWide(voidpf, const char* filename, int mode)
{
    const wchar_t* fopenMode = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ)
        fopenMode = L"rb";
    else if (mode & ZLIB_FILEFUNC_MODE_EXISTING)
        fopenMode = L"r+b";
    else if (mode & ZLIB_FILEFUNC_MODE_CREATE)
        fopenMode = L"wb";
    if (filename == nullptr || fopenMode == nullptr)
        return nullptr;
    FILE* file = nullptr;
    if (_wfopen_s(&file, reinterpret_cast<const wchar_t*>(filename), fopenMode) != 0)
        return nullptr;
    return file;
}

uLong ZCALLBACK Read(voidpf, voidpf stream, void* buffer, uLong size)
{
    return static_cast<uLong>(std::fread(buffer, 1, size, static_cast<FILE*>(stream)));
}

uLong ZCALLBACK Write(voidpf, voidpf stream, const void* buffer, uLong size)
{
    return static_cast<uLong>(std::fwrite(buffer, 1, size, static_cast<FILE*>(stream)));
}

long ZCALLBACK Tell(voidpf, voidpf stream)
{
    return std::ftell(static_cast<FILE*>(stream));
}

long ZCALLBACK Seek(voidpf, voidpf stream, uLong offset, int origin)
{
    int whence = SEEK_SET;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    default: return -1;
    }
    return std::fseek(static_cast<FILE*>(stream), static_cast<long>(offset), whence) == 0 ? 0 : -1;
}

int ZCALLBACK Close(voidpf, voidpf stream)
{
    return std::fclose(static_cast<FILE*>(stream));
}

int ZCALLBACK Error(voidpf, voidpf stream)
{
    return std::ferror(static_cast<FILE*>(stream));
}

} // namespace

zlib_filefunc_def WideFileFunctions()
{
    zlib_filefunc_def functions{};
    functions.zopen_file = OpenWide;
    functions.zread_file = Read;
    functions.zwrite_file = Write;
    functions.ztell_file = Tell;
    functions.zseek_file = Seek;
    functions.zclose_file = Close;
    functions.zerror_file = Error;
    functions.opaque = nullptr;
    return functions;
}
