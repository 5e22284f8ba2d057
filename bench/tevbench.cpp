// The engine's own archive code alone, as a program, so that a benchmark can
// time it against other programs doing the same work.
//
//   tevbench unzip ARCHIVE DESTINATION   extract as an asset is extracted
//   tevbench zip FOLDER                  pack FOLDER into FOLDER.zip beside it
//   tevbench udb ...                     see tevbench_udb.h
#include "archive/zip_handlers.h"
#include "tevbench_udb.h"

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"unzip") == 0) {
        UnzipHandler unzip;
        if (unzip.extractArchive(argv[2], argv[3]))
            return 0;
        std::fwprintf(stderr, L"tevbench: %ls\n", unzip.lastFailureText().c_str());
        return 1;
    }
    if (argc == 3 && std::wcscmp(argv[1], L"zip") == 0) {
        ZipHandler zip;
        if (zip.zipFolder(argv[2]))
            return 0;
        std::fwprintf(stderr, L"tevbench: cannot pack %ls (error %lu)\n", argv[2], GetLastError());
        return 1;
    }
    if (argc >= 2 && std::wcscmp(argv[1], L"udb") == 0)
        return RunUninstallDatabaseBench(argc, argv);
    std::fwprintf(stderr, L"usage: tevbench unzip ARCHIVE DESTINATION | tevbench zip FOLDER | tevbench udb ...\n");
    return 2;
}
